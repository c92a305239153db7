// The OpenSSL binding: libssl and libcrypto loaded by name at run time and
// one process-wide table of their entry points, through which every TLS and
// certificate call of the system goes.
//
// The table keeps the entry-point names of the older OpenSSL interface. On
// OpenSSL 3 the renamed functions are bound under their old names (sk_num is
// OPENSSL_sk_num, SSLv23_client_method is TLS_client_method, ...), and what
// OpenSSL 3 dropped is filled with small stand-ins: the library needs no
// locking callbacks (CRYPTO_num_locks gives 0, the setters do nothing), asks
// for no temporary RSA key, and offers neither SSL 2.0 nor SSL 3.0 (those
// methods give nil, so no context can be made with them).
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdint>

// OpenSSL 3 keeps these names as macros over its renamed functions; here they
// are the table's field names.
#undef sk_num
#undef sk_value
#undef sk_new_null
#undef sk_free
#undef sk_pop_free
#undef sk_push
#undef sk_pop
#undef CRYPTO_num_locks
#undef CRYPTO_set_locking_callback
#undef CRYPTO_set_id_callback
#undef OPENSSL_add_all_algorithms_noconf
#undef EVP_PKEY_bits
#undef EVP_PKEY_size
#undef X509_set_notBefore
#undef X509_set_notAfter
#undef X509_NAME_hash
#undef SSL_load_error_strings
#undef SSL_get_peer_certificate
#undef SSLv23_server_method
#undef SSLv23_client_method
#undef SSL_library_init
#undef SSL_CTX_set_tmp_rsa_callback

namespace gs {

using TSSLMethodFunc = const SSL_METHOD* (*)();
using TLockingCallback = void (*)(int mode, int n, const char* file, int line);
using TThreadIdCallback = unsigned long (*)();
using TTmpRSACallback = RSA* (*)(SSL* ssl, int isExport, int keyLength);
// Signatures of the stand-ins for functions that OpenSSL 3 no longer exports.
using TVoidFunc = void (*)();
using TIntFunc = int (*)();
using TSetLockingFunc = void (*)(TLockingCallback);
using TSetThreadIdFunc = void (*)(TThreadIdCallback);
using TNameHashFunc = unsigned long (*)(X509_NAME*);
using TSetTmpRSAFunc = void (*)(SSL_CTX*, TTmpRSACallback);

// One pointer per bound function, named after it; all nil until bound.
struct TOpenSSLFunctions {
  // From the crypto library, in binding order.
  decltype(&::OPENSSL_sk_num) sk_num;
  decltype(&::OPENSSL_sk_value) sk_value;
  decltype(&::OPENSSL_sk_new_null) sk_new_null;
  decltype(&::OPENSSL_sk_free) sk_free;
  decltype(&::OPENSSL_sk_pop_free) sk_pop_free;
  decltype(&::OPENSSL_sk_push) sk_push;
  decltype(&::OPENSSL_sk_pop) sk_pop;
  TIntFunc CRYPTO_num_locks;
  TSetLockingFunc CRYPTO_set_locking_callback;
  TSetThreadIdFunc CRYPTO_set_id_callback;
  decltype(&::BIO_s_file) BIO_s_file;
  decltype(&::BIO_new_file) BIO_new_file;
  decltype(&::BIO_new) BIO_new;
  decltype(&::BIO_free) BIO_free;
  decltype(&::BIO_read) BIO_read;
  decltype(&::BIO_write) BIO_write;
  decltype(&::BIO_puts) BIO_puts;
  decltype(&::BIO_ctrl) BIO_ctrl;
  decltype(&::BIO_s_mem) BIO_s_mem;
  decltype(&::BIO_new_mem_buf) BIO_new_mem_buf;
  decltype(&::ERR_load_BIO_strings) ERR_load_BIO_strings;
  decltype(&::ASN1_STRING_data) ASN1_STRING_data;
  decltype(&::ASN1_INTEGER_set) ASN1_INTEGER_set;
  decltype(&::RSA_generate_key) RSA_generate_key;
  decltype(&::RSA_public_encrypt) RSA_public_encrypt;
  decltype(&::RSA_private_decrypt) RSA_private_decrypt;
  decltype(&::RSA_free) RSA_free;
  decltype(&::RSA_print) RSA_print;
  decltype(&::OBJ_obj2nid) OBJ_obj2nid;
  decltype(&::EVP_sha1) EVP_sha1;
  decltype(&::EVP_sha256) EVP_sha256;
  decltype(&::EVP_des_ede3_cbc) EVP_des_ede3_cbc;
  decltype(&::EVP_get_cipherbyname) EVP_get_cipherbyname;
  TVoidFunc OPENSSL_add_all_algorithms_noconf;
  decltype(&::EVP_PKEY_get_bits) EVP_PKEY_bits;
  decltype(&::EVP_PKEY_get_size) EVP_PKEY_size;
  decltype(&::EVP_PKEY_set1_RSA) EVP_PKEY_set1_RSA;
  decltype(&::EVP_PKEY_get1_RSA) EVP_PKEY_get1_RSA;
  decltype(&::EVP_PKEY_new) EVP_PKEY_new;
  decltype(&::EVP_PKEY_free) EVP_PKEY_free;
  decltype(&::EC_KEY_new_by_curve_name) EC_KEY_new_by_curve_name;
  TVoidFunc ERR_load_ECDSA_strings;
  decltype(&::X509_STORE_set_flags) X509_STORE_set_flags;
  decltype(&::X509_STORE_add_lookup) X509_STORE_add_lookup;
  decltype(&::X509_LOOKUP_hash_dir) X509_LOOKUP_hash_dir;
  decltype(&::X509_LOOKUP_file) X509_LOOKUP_file;
  decltype(&::X509_LOOKUP_ctrl) X509_LOOKUP_ctrl;
  decltype(&::X509_load_crl_file) X509_load_crl_file;
  decltype(&::X509_VERIFY_PARAM_new) X509_VERIFY_PARAM_new;
  decltype(&::X509_VERIFY_PARAM_free) X509_VERIFY_PARAM_free;
  decltype(&::X509_VERIFY_PARAM_set_flags) X509_VERIFY_PARAM_set_flags;
  decltype(&::d2i_PKCS7_bio) d2i_PKCS7_bio;
  decltype(&::PKCS7_free) PKCS7_free;
  decltype(&::PKCS7_sign) PKCS7_sign;
  decltype(&::PKCS7_encrypt) PKCS7_encrypt;
  decltype(&::PKCS7_decrypt) PKCS7_decrypt;
  decltype(&::SMIME_write_PKCS7) SMIME_write_PKCS7;
  decltype(&::SMIME_read_PKCS7) SMIME_read_PKCS7;
  decltype(&::X509_verify_cert_error_string) X509_verify_cert_error_string;
  decltype(&::X509_sign) X509_sign;
  decltype(&::X509_digest) X509_digest;
  decltype(&::X509_gmtime_adj) X509_gmtime_adj;
  decltype(&::X509_to_X509_REQ) X509_to_X509_REQ;
  decltype(&::X509_REQ_to_X509) X509_REQ_to_X509;
  decltype(&::X509_REQ_free) X509_REQ_free;
  decltype(&::X509_new) X509_new;
  decltype(&::X509_free) X509_free;
  decltype(&::X509_NAME_oneline) X509_NAME_oneline;
  decltype(&::X509_get_serialNumber) X509_get_serialNumber;
  decltype(&::X509_set_issuer_name) X509_set_issuer_name;
  decltype(&::X509_get_issuer_name) X509_get_issuer_name;
  decltype(&::X509_get_subject_name) X509_get_subject_name;
  decltype(&::X509_set1_notBefore) X509_set_notBefore;
  decltype(&::X509_set1_notAfter) X509_set_notAfter;
  decltype(&::X509_set_pubkey) X509_set_pubkey;
  decltype(&::X509_get_pubkey) X509_get_pubkey;
  TNameHashFunc X509_NAME_hash;
  decltype(&::X509_NAME_get_text_by_NID) X509_NAME_get_text_by_NID;
  decltype(&::X509_NAME_add_entry_by_txt) X509_NAME_add_entry_by_txt;
  decltype(&::X509_get_ext_d2i) X509_get_ext_d2i;
  decltype(&::PEM_read_bio_X509) PEM_read_bio_X509;
  decltype(&::PEM_write_bio_X509) PEM_write_bio_X509;
  decltype(&::PEM_read_bio_X509_AUX) PEM_read_bio_X509_AUX;
  decltype(&::PEM_read_bio_X509_REQ) PEM_read_bio_X509_REQ;
  decltype(&::PEM_write_bio_X509_REQ) PEM_write_bio_X509_REQ;
  decltype(&::PEM_write_bio_X509_CRL) PEM_write_bio_X509_CRL;
  decltype(&::PEM_read_bio_PKCS7) PEM_read_bio_PKCS7;
  decltype(&::PEM_read_bio_RSAPrivateKey) PEM_read_bio_RSAPrivateKey;
  decltype(&::PEM_read_bio_RSAPublicKey) PEM_read_bio_RSAPublicKey;
  decltype(&::PEM_read_bio_PrivateKey) PEM_read_bio_PrivateKey;
  decltype(&::PEM_write_bio_PrivateKey) PEM_write_bio_PrivateKey;
  decltype(&::PEM_read_bio_PUBKEY) PEM_read_bio_PUBKEY;
  decltype(&::HMAC) HMAC;
  decltype(&::ERR_get_error) ERR_get_error;
  decltype(&::ERR_get_error_line) ERR_get_error_line;
  decltype(&::ERR_peek_error) ERR_peek_error;
  decltype(&::ERR_peek_last_error) ERR_peek_last_error;
  decltype(&::ERR_peek_last_error_line_data) ERR_peek_last_error_line_data;
  decltype(&::ERR_clear_error) ERR_clear_error;
  decltype(&::ERR_error_string) ERR_error_string;
  decltype(&::PKCS12_free) PKCS12_free;
  decltype(&::PKCS12_parse) PKCS12_parse;
  decltype(&::d2i_PKCS12_bio) d2i_PKCS12_bio;
  decltype(&::d2i_PKCS12_fp) d2i_PKCS12_fp;
  // From the SSL library, in binding order.
  decltype(&::SSL_set_msg_callback) SSL_set_msg_callback;
  decltype(&::SSL_get_servername) SSL_get_servername;
  decltype(&::SSL_export_keying_material) SSL_export_keying_material;
  decltype(&::SSL_set_tlsext_use_srtp) SSL_set_tlsext_use_srtp;
  decltype(&::SSL_get_selected_srtp_profile) SSL_get_selected_srtp_profile;
  decltype(&::SSL_CTX_set_cipher_list) SSL_CTX_set_cipher_list;
  decltype(&::SSL_CTX_new) SSL_CTX_new;
  decltype(&::SSL_CTX_free) SSL_CTX_free;
  decltype(&::SSL_CTX_get_cert_store) SSL_CTX_get_cert_store;
  decltype(&::SSL_get_fd) SSL_get_fd;
  decltype(&::SSL_pending) SSL_pending;
  decltype(&::SSL_set_fd) SSL_set_fd;
  decltype(&::SSL_set_bio) SSL_set_bio;
  decltype(&::SSL_set_cipher_list) SSL_set_cipher_list;
  decltype(&::SSL_set_verify) SSL_set_verify;
  decltype(&::SSL_CTX_use_RSAPrivateKey_file) SSL_CTX_use_RSAPrivateKey_file;
  decltype(&::SSL_CTX_use_PrivateKey_file) SSL_CTX_use_PrivateKey_file;
  decltype(&::SSL_CTX_use_certificate_file) SSL_CTX_use_certificate_file;
  decltype(&::SSL_CTX_use_certificate_chain_file) SSL_CTX_use_certificate_chain_file;
  decltype(&::SSL_load_client_CA_file) SSL_load_client_CA_file;
  TVoidFunc SSL_load_error_strings;
  decltype(&::SSL_state_string_long) SSL_state_string_long;
  decltype(&::SSL_get1_peer_certificate) SSL_get_peer_certificate;
  decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify;
  decltype(&::SSL_CTX_use_PrivateKey) SSL_CTX_use_PrivateKey;
  decltype(&::SSL_CTX_use_certificate) SSL_CTX_use_certificate;
  decltype(&::SSL_CTX_check_private_key) SSL_CTX_check_private_key;
  decltype(&::SSL_CTX_set_session_id_context) SSL_CTX_set_session_id_context;
  decltype(&::SSL_new) SSL_new;
  decltype(&::SSL_set_session_id_context) SSL_set_session_id_context;
  decltype(&::SSL_CTX_set1_param) SSL_CTX_set1_param;
  decltype(&::SSL_set1_param) SSL_set1_param;
  decltype(&::SSL_free) SSL_free;
  decltype(&::SSL_accept) SSL_accept;
  decltype(&::SSL_connect) SSL_connect;
  decltype(&::SSL_read) SSL_read;
  decltype(&::SSL_peek) SSL_peek;
  decltype(&::SSL_version) SSL_version;
  decltype(&::SSL_write) SSL_write;
  decltype(&::SSL_ctrl) SSL_ctrl;
  decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl;
  decltype(&::SSL_CTX_callback_ctrl) SSL_CTX_callback_ctrl;
  decltype(&::SSL_get_error) SSL_get_error;
  TSSLMethodFunc SSLv2_server_method;
  TSSLMethodFunc SSLv2_client_method;
  TSSLMethodFunc SSLv3_server_method;
  TSSLMethodFunc SSLv3_client_method;
  decltype(&::TLS_server_method) SSLv23_server_method;
  decltype(&::TLS_client_method) SSLv23_client_method;
  decltype(&::TLSv1_server_method) TLSv1_server_method;
  decltype(&::TLSv1_client_method) TLSv1_client_method;
  decltype(&::DTLSv1_method) DTLSv1_method;
  decltype(&::SSL_do_handshake) SSL_do_handshake;
  decltype(&::SSL_renegotiate) SSL_renegotiate;
  decltype(&::SSL_renegotiate_pending) SSL_renegotiate_pending;
  decltype(&::SSL_shutdown) SSL_shutdown;
  decltype(&::SSL_CTX_set_client_CA_list) SSL_CTX_set_client_CA_list;
  decltype(&::SSL_set_connect_state) SSL_set_connect_state;
  decltype(&::SSL_set_accept_state) SSL_set_accept_state;
  TIntFunc SSL_library_init;
  decltype(&::SSL_get_certificate) SSL_get_certificate;
  decltype(&::SSL_CTX_load_verify_locations) SSL_CTX_load_verify_locations;
  decltype(&::SSL_get_session) SSL_get_session;
  decltype(&::SSL_set_SSL_CTX) SSL_set_SSL_CTX;
  decltype(&::SSL_set_info_callback) SSL_set_info_callback;
  decltype(&::SSL_get_state) SSL_state;
  decltype(&::SSL_get_verify_result) SSL_get_verify_result;
  TSetTmpRSAFunc SSL_CTX_set_tmp_rsa_callback;
  decltype(&::ERR_load_SSL_strings) ERR_load_SSL_strings;
  // OpenSSL 3 functions behind the stand-ins above and the checks that the
  // TLS layer adds (system CA store, host names, protocol floors).
  decltype(&::OPENSSL_init_crypto) OPENSSL_init_crypto;
  decltype(&::X509_NAME_hash_ex) X509_NAME_hash_ex;
  decltype(&::X509_VERIFY_PARAM_set1_ip_asc) X509_VERIFY_PARAM_set1_ip_asc;
  decltype(&::OPENSSL_init_ssl) OPENSSL_init_ssl;
  decltype(&::SSL_CTX_set_options) SSL_CTX_set_options;
  decltype(&::SSL_CTX_get_options) SSL_CTX_get_options;
  decltype(&::SSL_CTX_set_default_verify_paths) SSL_CTX_set_default_verify_paths;
  decltype(&::SSL_CTX_set_security_level) SSL_CTX_set_security_level;
  decltype(&::SSL_CTX_get_verify_mode) SSL_CTX_get_verify_mode;
  decltype(&::SSL_get_SSL_CTX) SSL_get_SSL_CTX;
  decltype(&::SSL_set1_host) SSL_set1_host;
  decltype(&::SSL_get0_param) SSL_get0_param;
};

// The process-wide table.
extern TOpenSSLFunctions OpenSSLApi;

// The file names tried for each library, first to last (nil ends a list);
// the first name is the one a load failure reports.
extern const char* SSLLibraryNames[3];
extern const char* CryptoLibraryNames[3];

// Loads both libraries (the SSL library first) and fills the table; True when
// every entry point resolved, at once when already bound. A library that does
// not load is reported as "Cannot load library: <name>" through LogError.
bool LoadOpenSSL();
// Releases the libraries and clears CRYPTO_set_locking_callback in the table.
void UnloadOpenSSL();
// True while the libraries are loaded and the table is complete.
bool OpenSSLLoaded();

// Adds option bits to a context (they accumulate); returns the new mask.
uint64_t SSLCtxSetOptions(SSL_CTX* ctx, uint64_t options);
// BIO_ctrl(bio, BIO_CTRL_RESET, 0, nil).
long BIOReset(BIO* bio);

void InitializeOpenSSLUnit();
void FinalizeOpenSSLUnit();

}  // namespace gs
