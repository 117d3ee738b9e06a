// A transport: everything libferry knows about moving a file to or from one
// kind of remote location. Each row of the protocol table (ferry_protocols.h)
// points at one; the dispatcher, the words for a result, the copy's outcome
// and the prompter ask the row's transport and never the protocol value.
//
// A transport lives in its own source file, which defines its object
// (ferry_transport_<name>); the protocol table declares it beside its row.
#ifndef FERRY_TRANSPORT_H
#define FERRY_TRANSPORT_H

#include <cstddef>
#include <cstdint>

#include "ferry.h"

// What the transport's results are made of and how the copy treats it.
enum ferry_transport_flag : uint32_t {
    // A local file: moved through descriptors by the copy engine itself,
    // never through the dispatcher.
    FERRY_TRANSPORT_LOCAL = 1u << 3,
    // Reads and writes the local side by its path (the HTTP client, scp):
    // a caller's stream is staged in a file of the copy's own first.
    FERRY_TRANSPORT_BY_NAME = 1u << 0,
    // Fails a refused login with EACCES (the mounted file systems, scp),
    // where EACCES otherwise means a local file could not be opened.
    FERRY_TRANSPORT_EACCES_IS_LOGIN = 1u << 1,
    // The client writes its answer to an upload into a file of its own: an
    // upload's source must not be that file.
    FERRY_TRANSPORT_ANSWER_FILE = 1u << 2,
};

// Where the progress of a transfer is counted.
enum class ferry_progress_source : uint8_t {
    bytes_moved,   // the copy engine's own byte count (descriptor copies)
    dest_size,     // the size the local destination grows to (a program writes it)
    client_report, // the transport's client reports it
};

// What a transport made of a failed result, for the copy's outcome.
struct ferry_transport_outcome {
    int kind;         // FERRY_E_...
    int err;          // errno behind it, 0 if none
    int code;         // the transport's own code, 0 if none
    const char *why;  // the cause in words (static or in the caller's buffer), or null
};

struct ferry_transport {
    const char *name; // the name it reports under
    // Moves the remote source's file into the local destination (dest.fp set).
    int (*download)(ferry_file_t src, ferry_file_t dest);
    // Moves the local source (src.fp set) to the remote destination.
    int (*upload)(ferry_file_t src, ferry_file_t dest);
    // The words for result rc: the transport's own codes, else an errno
    // value. In buf (size bytes) or static; never the password.
    const char *(*result_text)(int rc, char *buf, size_t size);
    // Decodes a result in the transport's own code space into out (buf,
    // size: room for the words); false when rc is an errno value, which the
    // copy decodes the same way for every transport. May be null.
    bool (*decode)(int rc, ferry_transport_outcome *out, char *buf, size_t size);
    // False when nothing serves the transport at the moment (its file system
    // is not mounted): every failure is then that. May be null.
    bool (*available)(void);
    uint32_t flags;            // ferry_transport_flag bits
    const char *default_user;  // the user name the prompter offers, or null (the
                               // local user's); taking it offers user@host as password
    ferry_progress_source progress;
    // Room for abilities a transport may have: ending a transfer at once,
    // resuming one. Null: none.
    int (*cancel)(void *transfer);
    int (*resume)(ferry_file_t src, ferry_file_t dest, int64_t offset);
};

// Declares a transport object (ferry_transport_<name>). The URL model built
// alone (the fuzz target, with FERRY_URL_MODEL_ONLY) links no transport:
// there the declarations are weak and every row's pointer is null.
// Everywhere else they are ordinary references, so that a static link pulls
// each transport in.
#ifdef FERRY_URL_MODEL_ONLY
#define FERRY_TRANSPORT_DECL(name) extern "C" [[gnu::weak]] const ferry_transport name
#else
#define FERRY_TRANSPORT_DECL(name) extern "C" const ferry_transport name
#endif

#endif
