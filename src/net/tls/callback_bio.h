// A BIO type of our own for connections that move their TLS bytes
// themselves: OpenSSL calls `write` and `read` with the pointer given to
// NewCallbackBio, and flushes always succeed unless `ctrl` says otherwise. The functions are those of a
// BIO_METHOD (BIO_get_data gives the pointer back); they run on the thread
// that drives the SSL object.
//
// Each call site makes its type once (a function-local static) and each
// connection its BIO from it; the BIO does not own the pointer, which must
// outlive it.
#pragma once

struct bio_st;         // BIO
struct bio_method_st;  // BIO_METHOD

namespace qel::tls {

struct CallbackBioFunctions {
  const char* name = "qel";
  int (*write)(bio_st* bio, const char* data, int len) = nullptr;
  int (*read)(bio_st* bio, char* data, int len) = nullptr;
  // Answers BIO controls; nullptr answers only BIO_CTRL_FLUSH (with success).
  long (*ctrl)(bio_st* bio, int cmd, long num, void* ptr) = nullptr;
};

// A new BIO type with these functions and no state of its own; nullptr when
// OpenSSL could not make one. Never freed: meant to be made once.
bio_method_st* NewCallbackBioMethod(const CallbackBioFunctions& functions);

// A BIO of type `method` working on `data` (nullptr for a null method or
// when OpenSSL could not make one).
bio_st* NewCallbackBio(const bio_method_st* method, void* data);

}  // namespace qel::tls
