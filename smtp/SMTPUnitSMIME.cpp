/*
 * Encrypts a message file to a set of certificates and writes the result behind a readable header
 * text. EncryptFileSMIME gathers the certificates on an OpenSSL stack, builds the whole encrypted
 * structure in memory and opens the output only then, so an earlier failure leaves an existing
 * OutFile as it was. TSMIMEJob owns the library objects, which lets each early return go without
 * cleanup of its own. The library must be loaded before a job exists, since its destructor calls
 * through the function table.
 */
#include "smtp/SMTPUnitSMIME.h"

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "crypto/OpenSSLUnit.h"
#include "smtp/SMTPUnitSettings.h"

namespace gs {

namespace {

// What one encryption holds of the library; freed in reverse on every road.
struct TSMIMEJob {
  const TOpenSSLFunctions& Api = OpenSSLApi;
  OPENSSL_STACK* Stack = nullptr;
  std::vector<X509*> Certificates;
  BIO* In = nullptr;
  BIO* Out = nullptr;
  PKCS7* Structure = nullptr;

  ~TSMIMEJob() {
    if (Out) Api.BIO_free(Out);
    if (In) Api.BIO_free(In);
    if (Structure) Api.PKCS7_free(Structure);
    // sk_free releases the stack but not its elements, so the certificates are freed one by one
    // from the vector.
    if (Stack) Api.sk_free(Stack);
    for (X509* certificate : Certificates) Api.X509_free(certificate);
  }

  // The certificate of a PEM file; null when it cannot be read.
  X509* ReadCertificate(const std::string& fileName) {
    BIO* file = Api.BIO_new_file(fileName.c_str(), "r");
    if (!file) return nullptr;
    X509* certificate = Api.PEM_read_bio_X509_AUX(file, nullptr, nullptr, nullptr);
    Api.BIO_free(file);
    return certificate;
  }
};

}  // namespace

bool EncryptFileSMIME(const std::string& InFile, const std::string& OutFile,
                      const std::vector<std::string>& Certificates, const std::string& Headers) {
  if (Certificates.empty() || !LoadOpenSSL()) return false;
  TSMIMEJob job;
  const TOpenSSLFunctions& api = job.Api;
  const std::string cipherName = SMTPEngineSettings().SMIMECipher;
  const EVP_CIPHER* cipher = api.EVP_get_cipherbyname(cipherName.c_str());
  if (!cipher) {
    LogError(FormatAnsi(kSMIMEUnknownCipherFormat, {cipherName}));
    return false;
  }
  job.Stack = api.sk_new_null();
  if (!job.Stack) return false;
  for (const std::string& name : Certificates) {
    X509* certificate = job.ReadCertificate(name);
    if (!certificate) return false;
    // Owned before the push, so a certificate the stack fails to take is still freed.
    job.Certificates.push_back(certificate);
    if (api.sk_push(job.Stack, certificate) <= 0) return false;
  }
  job.In = api.BIO_new_file(InFile.c_str(), "rb");
  if (!job.In) return false;
  job.Structure = api.PKCS7_encrypt(reinterpret_cast<STACK_OF(X509)*>(job.Stack), job.In, cipher, 0);
  if (!job.Structure) return false;
  // PKCS7_encrypt has read the input to its end.
  BIOReset(job.In);

  // Written with CR LF line ends, like the header text before it and every
  // other stored message.
  job.Out = api.BIO_new_file(OutFile.c_str(), "wb");
  if (!job.Out) return false;
  bool written = Headers.empty() ||
                 api.BIO_write(job.Out, Headers.data(), static_cast<int>(Headers.size())) ==
                     static_cast<int>(Headers.size());
  written = written && api.SMIME_write_PKCS7(job.Out, job.Structure, job.In, SMIME_CRLFEOL) > 0;
  // The flush stands first so that it runs even after a failed write; buffered data may fail only
  // here.
  written = api.BIO_ctrl(job.Out, BIO_CTRL_FLUSH, 0, nullptr) > 0 && written;
  // Closes the file before a possible delete, and the null pointer keeps the destructor from
  // freeing it twice.
  api.BIO_free(job.Out);
  job.Out = nullptr;
  if (!written) DeleteFileUtf8(OutFile, true);
  return written;
}

}  // namespace gs
