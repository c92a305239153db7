#include "crypto/OpenSSLUnit.h"

#include "Components/Lib/ErrorLogUnit.h"
#include "platform/LibraryLoader.h"

namespace gs {

// The empty braces zero the table, so each slot starts null; AllBound relies on null meaning "not
// filled".
TOpenSSLFunctions OpenSSLApi{};

// LoadByNames stops at the null entry, so a changed list must keep one within its three places:
// two names at most. Position 0 is also the name put into the error message, whichever names were
// tried.
const char* SSLLibraryNames[3] = {"libssl.so.3", "libssl.so", nullptr};
const char* CryptoLibraryNames[3] = {"libcrypto.so.3", "libcrypto.so", nullptr};

namespace {

// LogError receives this text with the first name of the list appended, as in "Cannot load
// library: libssl.so.3".
constexpr const char* kCannotLoadLibrary = "Cannot load library: ";

// Owned here: LoadByNames creates the objects and UnloadOpenSSL deletes them. A non-null pointer
// does not mean a usable library, since the object is kept after a failed load too; gBound is the
// flag to ask.
TLoadedLibrary* gSSLLibrary = nullptr;
TLoadedLibrary* gCryptoLibrary = nullptr;
// Set once every entry point resolved; a load that found names missing is
// tried again in full by the next call.
bool gBound = false;

// ---- stand-ins for what OpenSSL 3 no longer has ---------------------------

// OpenSSL 3 locks its own tables: no lock numbers, nothing to install.
int Shim_CRYPTO_num_locks() { return 0; }
// Takes the callback and drops it, so code written for the older interface can still register one
// without checking the version.
void Shim_CRYPTO_set_locking_callback(TLockingCallback) {}
void Shim_CRYPTO_set_id_callback(TThreadIdCallback) {}
void Shim_OPENSSL_add_all_algorithms_noconf() {
  OpenSSLApi.OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}
// Error strings load themselves in OpenSSL 3.
void Shim_ERR_load_ECDSA_strings() {}
// The three nulls select the default library context and default properties, and decline the
// success flag. A caller of the old one-argument form therefore gets only the hash and no separate
// sign of failure.
unsigned long Shim_X509_NAME_hash(X509_NAME* name) {
  return OpenSSLApi.X509_NAME_hash_ex(name, nullptr, nullptr, nullptr);
}
void Shim_SSL_load_error_strings() {
  OpenSSLApi.OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}
// SSL 2.0 and 3.0 are never offered: their methods do not exist.
const SSL_METHOD* Shim_SSLv2_server_method() { return nullptr; }
const SSL_METHOD* Shim_SSLv2_client_method() { return nullptr; }
const SSL_METHOD* Shim_SSLv3_server_method() { return nullptr; }
const SSL_METHOD* Shim_SSLv3_client_method() { return nullptr; }
// Passes on the result of OPENSSL_init_ssl, which is 1 on success and 0 on failure; callers may
// test it as they did with the old function.
int Shim_SSL_library_init() { return OpenSSLApi.OPENSSL_init_ssl(0, nullptr); }
// Without export ciphers OpenSSL 3 never asks for a temporary RSA key.
void Shim_SSL_CTX_set_tmp_rsa_callback(SSL_CTX*, TTmpRSACallback) {}

// F is deduced from the slot, so the field's declared type decides how the address will be called;
// a wrong name string cannot be noticed by the compiler. No result is returned: whether the name
// resolved is judged afterwards by AllBound from the slot.
template <typename F>
void Bind(const TLoadedLibrary& lib, F& slot, const char* name) {
  lib.Bind(slot, name);
}

// Pairs each field with the symbol to look up; the two differ where OpenSSL 3 renamed a function.
// Both parameters have the same type, so swapped arguments would compile and send the lookups to
// the wrong library. A field added to the struct needs a line here as well, or AllBound finds it
// null and LoadOpenSSL returns false on each attempt.
void BindAll(const TLoadedLibrary& crypto, const TLoadedLibrary& ssl) {
  TOpenSSLFunctions& a = OpenSSLApi;
  Bind(crypto, a.sk_num, "OPENSSL_sk_num");
  Bind(crypto, a.sk_value, "OPENSSL_sk_value");
  Bind(crypto, a.sk_new_null, "OPENSSL_sk_new_null");
  Bind(crypto, a.sk_free, "OPENSSL_sk_free");
  Bind(crypto, a.sk_pop_free, "OPENSSL_sk_pop_free");
  Bind(crypto, a.sk_push, "OPENSSL_sk_push");
  Bind(crypto, a.sk_pop, "OPENSSL_sk_pop");
  a.CRYPTO_num_locks = Shim_CRYPTO_num_locks;
  a.CRYPTO_set_locking_callback = Shim_CRYPTO_set_locking_callback;
  a.CRYPTO_set_id_callback = Shim_CRYPTO_set_id_callback;
  Bind(crypto, a.BIO_s_file, "BIO_s_file");
  Bind(crypto, a.BIO_new_file, "BIO_new_file");
  Bind(crypto, a.BIO_new, "BIO_new");
  Bind(crypto, a.BIO_free, "BIO_free");
  Bind(crypto, a.BIO_read, "BIO_read");
  Bind(crypto, a.BIO_write, "BIO_write");
  Bind(crypto, a.BIO_puts, "BIO_puts");
  Bind(crypto, a.BIO_ctrl, "BIO_ctrl");
  Bind(crypto, a.BIO_s_mem, "BIO_s_mem");
  Bind(crypto, a.BIO_new_mem_buf, "BIO_new_mem_buf");
  Bind(crypto, a.ERR_load_BIO_strings, "ERR_load_BIO_strings");
  Bind(crypto, a.ASN1_STRING_data, "ASN1_STRING_data");
  Bind(crypto, a.ASN1_INTEGER_set, "ASN1_INTEGER_set");
  // Deprecated in OpenSSL 3, though default builds still export it. A libcrypto built without
  // deprecated functions lacks it, and one missing name is enough to make the whole load fail.
  Bind(crypto, a.RSA_generate_key, "RSA_generate_key");
  Bind(crypto, a.RSA_public_encrypt, "RSA_public_encrypt");
  Bind(crypto, a.RSA_private_decrypt, "RSA_private_decrypt");
  Bind(crypto, a.RSA_free, "RSA_free");
  Bind(crypto, a.RSA_print, "RSA_print");
  Bind(crypto, a.OBJ_obj2nid, "OBJ_obj2nid");
  Bind(crypto, a.EVP_sha1, "EVP_sha1");
  Bind(crypto, a.EVP_sha256, "EVP_sha256");
  Bind(crypto, a.EVP_des_ede3_cbc, "EVP_des_ede3_cbc");
  Bind(crypto, a.EVP_get_cipherbyname, "EVP_get_cipherbyname");
  a.OPENSSL_add_all_algorithms_noconf = Shim_OPENSSL_add_all_algorithms_noconf;
  Bind(crypto, a.EVP_PKEY_bits, "EVP_PKEY_get_bits");
  Bind(crypto, a.EVP_PKEY_size, "EVP_PKEY_get_size");
  Bind(crypto, a.EVP_PKEY_set1_RSA, "EVP_PKEY_set1_RSA");
  Bind(crypto, a.EVP_PKEY_get1_RSA, "EVP_PKEY_get1_RSA");
  Bind(crypto, a.EVP_PKEY_new, "EVP_PKEY_new");
  Bind(crypto, a.EVP_PKEY_free, "EVP_PKEY_free");
  Bind(crypto, a.EC_KEY_new_by_curve_name, "EC_KEY_new_by_curve_name");
  a.ERR_load_ECDSA_strings = Shim_ERR_load_ECDSA_strings;
  Bind(crypto, a.X509_STORE_set_flags, "X509_STORE_set_flags");
  Bind(crypto, a.X509_STORE_add_lookup, "X509_STORE_add_lookup");
  Bind(crypto, a.X509_LOOKUP_hash_dir, "X509_LOOKUP_hash_dir");
  Bind(crypto, a.X509_LOOKUP_file, "X509_LOOKUP_file");
  Bind(crypto, a.X509_LOOKUP_ctrl, "X509_LOOKUP_ctrl");
  Bind(crypto, a.X509_load_crl_file, "X509_load_crl_file");
  Bind(crypto, a.X509_VERIFY_PARAM_new, "X509_VERIFY_PARAM_new");
  Bind(crypto, a.X509_VERIFY_PARAM_free, "X509_VERIFY_PARAM_free");
  Bind(crypto, a.X509_VERIFY_PARAM_set_flags, "X509_VERIFY_PARAM_set_flags");
  Bind(crypto, a.d2i_PKCS7_bio, "d2i_PKCS7_bio");
  Bind(crypto, a.PKCS7_free, "PKCS7_free");
  Bind(crypto, a.PKCS7_sign, "PKCS7_sign");
  Bind(crypto, a.PKCS7_encrypt, "PKCS7_encrypt");
  Bind(crypto, a.PKCS7_decrypt, "PKCS7_decrypt");
  Bind(crypto, a.SMIME_write_PKCS7, "SMIME_write_PKCS7");
  Bind(crypto, a.SMIME_read_PKCS7, "SMIME_read_PKCS7");
  Bind(crypto, a.X509_verify_cert_error_string, "X509_verify_cert_error_string");
  Bind(crypto, a.X509_sign, "X509_sign");
  Bind(crypto, a.X509_digest, "X509_digest");
  Bind(crypto, a.X509_gmtime_adj, "X509_gmtime_adj");
  Bind(crypto, a.X509_to_X509_REQ, "X509_to_X509_REQ");
  Bind(crypto, a.X509_REQ_to_X509, "X509_REQ_to_X509");
  Bind(crypto, a.X509_REQ_free, "X509_REQ_free");
  Bind(crypto, a.X509_new, "X509_new");
  Bind(crypto, a.X509_free, "X509_free");
  Bind(crypto, a.X509_NAME_oneline, "X509_NAME_oneline");
  Bind(crypto, a.X509_get_serialNumber, "X509_get_serialNumber");
  Bind(crypto, a.X509_set_issuer_name, "X509_set_issuer_name");
  Bind(crypto, a.X509_get_issuer_name, "X509_get_issuer_name");
  Bind(crypto, a.X509_get_subject_name, "X509_get_subject_name");
  // The set1 form copies the time it is given, so the caller still owns its own ASN1_TIME and has
  // to free it.
  Bind(crypto, a.X509_set_notBefore, "X509_set1_notBefore");
  Bind(crypto, a.X509_set_notAfter, "X509_set1_notAfter");
  Bind(crypto, a.X509_set_pubkey, "X509_set_pubkey");
  Bind(crypto, a.X509_get_pubkey, "X509_get_pubkey");
  a.X509_NAME_hash = Shim_X509_NAME_hash;
  Bind(crypto, a.X509_NAME_get_text_by_NID, "X509_NAME_get_text_by_NID");
  Bind(crypto, a.X509_NAME_add_entry_by_txt, "X509_NAME_add_entry_by_txt");
  Bind(crypto, a.X509_get_ext_d2i, "X509_get_ext_d2i");
  Bind(crypto, a.PEM_read_bio_X509, "PEM_read_bio_X509");
  Bind(crypto, a.PEM_write_bio_X509, "PEM_write_bio_X509");
  Bind(crypto, a.PEM_read_bio_X509_AUX, "PEM_read_bio_X509_AUX");
  Bind(crypto, a.PEM_read_bio_X509_REQ, "PEM_read_bio_X509_REQ");
  Bind(crypto, a.PEM_write_bio_X509_REQ, "PEM_write_bio_X509_REQ");
  Bind(crypto, a.PEM_write_bio_X509_CRL, "PEM_write_bio_X509_CRL");
  Bind(crypto, a.PEM_read_bio_PKCS7, "PEM_read_bio_PKCS7");
  Bind(crypto, a.PEM_read_bio_RSAPrivateKey, "PEM_read_bio_RSAPrivateKey");
  Bind(crypto, a.PEM_read_bio_RSAPublicKey, "PEM_read_bio_RSAPublicKey");
  Bind(crypto, a.PEM_read_bio_PrivateKey, "PEM_read_bio_PrivateKey");
  Bind(crypto, a.PEM_write_bio_PrivateKey, "PEM_write_bio_PrivateKey");
  Bind(crypto, a.PEM_read_bio_PUBKEY, "PEM_read_bio_PUBKEY");
  Bind(crypto, a.HMAC, "HMAC");
  Bind(crypto, a.ERR_get_error, "ERR_get_error");
  Bind(crypto, a.ERR_get_error_line, "ERR_get_error_line");
  Bind(crypto, a.ERR_peek_error, "ERR_peek_error");
  Bind(crypto, a.ERR_peek_last_error, "ERR_peek_last_error");
  Bind(crypto, a.ERR_peek_last_error_line_data, "ERR_peek_last_error_line_data");
  Bind(crypto, a.ERR_clear_error, "ERR_clear_error");
  Bind(crypto, a.ERR_error_string, "ERR_error_string");
  Bind(crypto, a.PKCS12_free, "PKCS12_free");
  Bind(crypto, a.PKCS12_parse, "PKCS12_parse");
  Bind(crypto, a.d2i_PKCS12_bio, "d2i_PKCS12_bio");
  Bind(crypto, a.d2i_PKCS12_fp, "d2i_PKCS12_fp");
  Bind(ssl, a.SSL_set_msg_callback, "SSL_set_msg_callback");
  Bind(ssl, a.SSL_get_servername, "SSL_get_servername");
  Bind(ssl, a.SSL_export_keying_material, "SSL_export_keying_material");
  Bind(ssl, a.SSL_set_tlsext_use_srtp, "SSL_set_tlsext_use_srtp");
  Bind(ssl, a.SSL_get_selected_srtp_profile, "SSL_get_selected_srtp_profile");
  Bind(ssl, a.SSL_CTX_set_cipher_list, "SSL_CTX_set_cipher_list");
  Bind(ssl, a.SSL_CTX_new, "SSL_CTX_new");
  Bind(ssl, a.SSL_CTX_free, "SSL_CTX_free");
  Bind(ssl, a.SSL_CTX_get_cert_store, "SSL_CTX_get_cert_store");
  Bind(ssl, a.SSL_get_fd, "SSL_get_fd");
  Bind(ssl, a.SSL_pending, "SSL_pending");
  Bind(ssl, a.SSL_set_fd, "SSL_set_fd");
  Bind(ssl, a.SSL_set_bio, "SSL_set_bio");
  Bind(ssl, a.SSL_set_cipher_list, "SSL_set_cipher_list");
  Bind(ssl, a.SSL_set_verify, "SSL_set_verify");
  Bind(ssl, a.SSL_CTX_use_RSAPrivateKey_file, "SSL_CTX_use_RSAPrivateKey_file");
  Bind(ssl, a.SSL_CTX_use_PrivateKey_file, "SSL_CTX_use_PrivateKey_file");
  Bind(ssl, a.SSL_CTX_use_certificate_file, "SSL_CTX_use_certificate_file");
  Bind(ssl, a.SSL_CTX_use_certificate_chain_file, "SSL_CTX_use_certificate_chain_file");
  Bind(ssl, a.SSL_load_client_CA_file, "SSL_load_client_CA_file");
  a.SSL_load_error_strings = Shim_SSL_load_error_strings;
  Bind(ssl, a.SSL_state_string_long, "SSL_state_string_long");
  // The get1 form returns a certificate with its reference count raised: the caller must release
  // it with X509_free, or it leaks.
  Bind(ssl, a.SSL_get_peer_certificate, "SSL_get1_peer_certificate");
  Bind(ssl, a.SSL_CTX_set_verify, "SSL_CTX_set_verify");
  Bind(ssl, a.SSL_CTX_use_PrivateKey, "SSL_CTX_use_PrivateKey");
  Bind(ssl, a.SSL_CTX_use_certificate, "SSL_CTX_use_certificate");
  Bind(ssl, a.SSL_CTX_check_private_key, "SSL_CTX_check_private_key");
  Bind(ssl, a.SSL_CTX_set_session_id_context, "SSL_CTX_set_session_id_context");
  Bind(ssl, a.SSL_new, "SSL_new");
  Bind(ssl, a.SSL_set_session_id_context, "SSL_set_session_id_context");
  Bind(ssl, a.SSL_CTX_set1_param, "SSL_CTX_set1_param");
  Bind(ssl, a.SSL_set1_param, "SSL_set1_param");
  Bind(ssl, a.SSL_free, "SSL_free");
  Bind(ssl, a.SSL_accept, "SSL_accept");
  Bind(ssl, a.SSL_connect, "SSL_connect");
  Bind(ssl, a.SSL_read, "SSL_read");
  Bind(ssl, a.SSL_peek, "SSL_peek");
  Bind(ssl, a.SSL_version, "SSL_version");
  Bind(ssl, a.SSL_write, "SSL_write");
  Bind(ssl, a.SSL_ctrl, "SSL_ctrl");
  Bind(ssl, a.SSL_CTX_ctrl, "SSL_CTX_ctrl");
  Bind(ssl, a.SSL_CTX_callback_ctrl, "SSL_CTX_callback_ctrl");
  Bind(ssl, a.SSL_get_error, "SSL_get_error");
  // These four slots are non-null but the functions return null. Testing the slot therefore says
  // nothing about support; test the returned method before making a context from it.
  a.SSLv2_server_method = Shim_SSLv2_server_method;
  a.SSLv2_client_method = Shim_SSLv2_client_method;
  a.SSLv3_server_method = Shim_SSLv3_server_method;
  a.SSLv3_client_method = Shim_SSLv3_client_method;
  // The method negotiates the protocol version with the peer, despite the version number in the
  // field name; the TLSv1 methods below are fixed to TLS 1.0.
  Bind(ssl, a.SSLv23_server_method, "TLS_server_method");
  Bind(ssl, a.SSLv23_client_method, "TLS_client_method");
  Bind(ssl, a.TLSv1_server_method, "TLSv1_server_method");
  Bind(ssl, a.TLSv1_client_method, "TLSv1_client_method");
  Bind(ssl, a.DTLSv1_method, "DTLSv1_method");
  Bind(ssl, a.SSL_do_handshake, "SSL_do_handshake");
  Bind(ssl, a.SSL_renegotiate, "SSL_renegotiate");
  Bind(ssl, a.SSL_renegotiate_pending, "SSL_renegotiate_pending");
  Bind(ssl, a.SSL_shutdown, "SSL_shutdown");
  Bind(ssl, a.SSL_CTX_set_client_CA_list, "SSL_CTX_set_client_CA_list");
  Bind(ssl, a.SSL_set_connect_state, "SSL_set_connect_state");
  Bind(ssl, a.SSL_set_accept_state, "SSL_set_accept_state");
  a.SSL_library_init = Shim_SSL_library_init;
  Bind(ssl, a.SSL_get_certificate, "SSL_get_certificate");
  Bind(ssl, a.SSL_CTX_load_verify_locations, "SSL_CTX_load_verify_locations");
  Bind(ssl, a.SSL_get_session, "SSL_get_session");
  Bind(ssl, a.SSL_set_SSL_CTX, "SSL_set_SSL_CTX");
  Bind(ssl, a.SSL_set_info_callback, "SSL_set_info_callback");
  // The values are those of OSSL_HANDSHAKE_STATE, the return type of SSL_get_state, and not the
  // state numbers of the older SSL_state.
  Bind(ssl, a.SSL_state, "SSL_get_state");
  Bind(ssl, a.SSL_get_verify_result, "SSL_get_verify_result");
  a.SSL_CTX_set_tmp_rsa_callback = Shim_SSL_CTX_set_tmp_rsa_callback;
  Bind(ssl, a.ERR_load_SSL_strings, "ERR_load_SSL_strings");
  Bind(crypto, a.OPENSSL_init_crypto, "OPENSSL_init_crypto");
  Bind(crypto, a.X509_NAME_hash_ex, "X509_NAME_hash_ex");
  Bind(crypto, a.X509_VERIFY_PARAM_set1_ip_asc, "X509_VERIFY_PARAM_set1_ip_asc");
  Bind(ssl, a.OPENSSL_init_ssl, "OPENSSL_init_ssl");
  Bind(ssl, a.SSL_CTX_set_options, "SSL_CTX_set_options");
  Bind(ssl, a.SSL_CTX_get_options, "SSL_CTX_get_options");
  Bind(ssl, a.SSL_CTX_set_default_verify_paths, "SSL_CTX_set_default_verify_paths");
  Bind(ssl, a.SSL_CTX_set_security_level, "SSL_CTX_set_security_level");
  Bind(ssl, a.SSL_CTX_get_verify_mode, "SSL_CTX_get_verify_mode");
  Bind(ssl, a.SSL_get_SSL_CTX, "SSL_get_SSL_CTX");
  Bind(ssl, a.SSL_set1_host, "SSL_set1_host");
  Bind(ssl, a.SSL_get0_param, "SSL_get0_param");
}

// Every slot of the table is a function pointer of the same size.
bool AllBound() {
  using TAnyFunc = void (*)();
  // Rejects a struct whose size is not a whole number of pointers. With 8-byte pointers, three
  // fields make 24 bytes and three array elements. Keep other kinds of field out of the struct,
  // since the loop would take their bytes for a function address.
  static_assert(sizeof(TOpenSSLFunctions) % sizeof(TAnyFunc) == 0);
  TAnyFunc slots[sizeof(TOpenSSLFunctions) / sizeof(TAnyFunc)];
  static_assert(sizeof(slots) == sizeof(TOpenSSLFunctions));
  // The fields have many different pointer types, so their bytes are copied into an array of one
  // type that a loop can walk. The copied pointers are only compared with null, never called.
  __builtin_memcpy(slots, &OpenSSLApi, sizeof slots);
  for (TAnyFunc f : slots)
    if (!f) return false;
  return true;
}

// Stores the new object in lib before trying to load, so UnloadOpenSSL can delete it even when
// this returns false. The old pointer is overwritten without being freed; the caller has to run
// UnloadOpenSSL first.
bool LoadByNames(TLoadedLibrary*& lib, const char* const names[]) {
  lib = new TLoadedLibrary;
  std::vector<std::string> list;
  for (int i = 0; names[i]; ++i) list.emplace_back(names[i]);
  return lib->Load(list);
}

}  // namespace

bool OpenSSLLoaded() { return gBound; }

// Does its work in a fixed order: release, clear, load, bind, check. It takes no lock, so callers
// must keep it from overlapping with another load, an unload or calls through the table.
bool LoadOpenSSL() {
  if (gBound) return true;
  // A failed earlier attempt leaves its library objects behind; without this step LoadByNames
  // would overwrite the pointers and leak them.
  UnloadOpenSSL();
  // UnloadOpenSSL clears just one slot. Emptying the whole table ensures that AllBound judges only
  // what this attempt filled in, not addresses from a previous load.
  OpenSSLApi = TOpenSSLFunctions{};
  const bool sslLoaded = LoadByNames(gSSLLibrary, SSLLibraryNames);
  // Tried even when the SSL library failed, so one call can report both libraries.
  const bool cryptoLoaded = LoadByNames(gCryptoLibrary, CryptoLibraryNames);
  // Only the first name is reported, though the whole list was tried. The conditional covers an
  // empty list, because building a string from a null pointer is undefined.
  if (!sslLoaded) LogError(std::string(kCannotLoadLibrary) + (SSLLibraryNames[0] ? SSLLibraryNames[0] : ""));
  if (!cryptoLoaded) LogError(std::string(kCannotLoadLibrary) + (CryptoLibraryNames[0] ? CryptoLibraryNames[0] : ""));
  // The table is still empty here. A library that did load stays held until the next LoadOpenSSL
  // or UnloadOpenSSL.
  if (!sslLoaded || !cryptoLoaded) return false;
  BindAll(*gCryptoLibrary, *gSSLLibrary);
  gBound = AllBound();
  if (gBound) return true;
  // Keep no partly filled table: no caller may reach a missing entry point.
  OpenSSLApi = TOpenSSLFunctions{};
  // Reached when both libraries loaded but a name was missing. This function logs nothing for that
  // case, and both library objects stay held until the next load or unload.
  return false;
}

// May be called repeatedly or before any load, since deleting a null pointer does nothing and the
// pointers are reset afterwards. Apart from the locking setter, the slots keep their old
// addresses, so ask OpenSSLLoaded before using the table.
void UnloadOpenSSL() {
  gBound = false;
  delete gSSLLibrary;
  delete gCryptoLibrary;
  gSSLLibrary = nullptr;
  gCryptoLibrary = nullptr;
  OpenSSLApi.CRYPTO_set_locking_callback = nullptr;
}

// Needs a bound table and a valid context. If a context's mask is 0x1, passing 0x4 returns 0x5;
// bits cannot be cleared this way.
uint64_t SSLCtxSetOptions(SSL_CTX* ctx, uint64_t options) {
  // OpenSSL 3 sets options by function; its control call no longer takes them.
  return OpenSSLApi.SSL_CTX_set_options(ctx, options);
}

// The meaning of the result depends on the kind of BIO: file BIOs give 0 for success, while memory
// BIOs give 1.
long BIOReset(BIO* bio) { return OpenSSLApi.BIO_ctrl(bio, BIO_CTRL_RESET, 0, nullptr); }

// Loads nothing; the table stays empty until someone calls LoadOpenSSL.
void InitializeOpenSSLUnit() {}

// Goes further than UnloadOpenSSL by emptying the whole table, so no slot keeps an address from
// the released libraries. A later LoadOpenSSL can still fill it again.
void FinalizeOpenSSLUnit() {
  UnloadOpenSSL();
  OpenSSLApi = TOpenSSLFunctions{};
}

}  // namespace gs
