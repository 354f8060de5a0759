// The system's trusted root certificates for OpenSSL stores.
//
// OpenSSL's default set-up (X509_STORE_set_default_paths) parses the whole
// system bundle into every store it is given, close to 1 MiB of heap for
// the ~150 roots of a Debian system, of which a process verifies against a
// handful. On Debian the same roots also sit one per file under their
// subject hash in the system's certificate folder, which OpenSSL reads a
// root at a time when a verification first asks for its subject. When that
// folder holds every certificate of the bundle, the stores here use the
// folder alone: the same roots are trusted, and only those a handshake
// needed are ever parsed. Otherwise (a bundle certificate without its hashed
// file, a CRL or trust settings in the bundle) they fall back to OpenSSL's
// default set-up. The bundle and folder are OpenSSL's: SSL_CERT_FILE and
// SSL_CERT_DIR when set, else the built-in places.
#pragma once

#include <string>

struct x509_store_st;  // X509_STORE

namespace qel::tls {

// The system's root certificates in one store for the whole process, built
// at the first call and never freed. Any thread; shared, so never add to it.
x509_store_st* SystemRoots();

// Adds the system's roots to `store` (a store of its own, for roots besides
// the system's): the folder lookup when it serves, else the bundle. Leaves
// nothing in OpenSSL's error queue. Any thread.
void AddSystemRoots(x509_store_st* store);

// True when every certificate in the PEM bundle at `bundle` is a plain
// certificate with a file of its own under its subject hash ("<hash>.<n>")
// in one of `folders` (a colon-separated list, as OpenSSL takes it). A
// missing bundle is held in full (OpenSSL then loads nothing from it); an
// unreadable or malformed one, or anything besides certificates in it, is
// not. Reads one certificate at a time. Any thread.
bool FolderHoldsBundle(const std::string& bundle, const std::string& folders);

}  // namespace qel::tls
