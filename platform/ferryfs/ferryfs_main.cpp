// ferryfs: a FUSE file system that presents FTP and TFTP servers as files.
// Below MOUNTPOINT/ftp/ and MOUNTPOINT/tftp/ the first name is the server
// with its credentials, the second the remote file. Reading an open file
// yields the remote bytes (downloaded on a thread into an anonymous spool
// file, served through the page cache as they arrive); writing fills a spool
// file that an upload sends on while the writer writes, and close() returns
// the upload's result.
#define FUSE_USE_VERSION 312
#include <fuse.h>
#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <csignal>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "ferryfs_path.h"
#include "ferryfs_transfer.h"

#ifndef FERRYFS_VERSION
#define FERRYFS_VERSION "0"
#endif

namespace
{

using namespace ferryfs;

options_t g_opts;
bool g_allow_other = false;

// One open file: its target, its spool, and for reading the download.
struct handle_t {
    target_t target;
    std::string key; // the path, for the table of files being written
    int spool = -1;
    bool writable = false;
    std::mutex mu;      // orders writes, truncation and the upload
    bool dirty = false; // the remote file does not hold the spool's bytes yet
    // Of the spool, for a writable file; written under mu, read without it
    // by lookups, which must not wait for a transfer that holds mu.
    std::atomic<uint64_t> size{0};
    // Opened for writing without truncation: the remote bytes are fetched
    // when first needed, so that a truncation right after the open (how
    // the kernel truncates an existing file) fetches nothing.
    bool unloaded = false;
    int load_rc = 0;
    std::unique_ptr<download_t> download;
    // A created or truncated file goes to the server while it is written:
    // the upload gets the spool's bytes as far as they run without a gap.
    std::unique_ptr<upload_t> stream;
    bool stream_broken = false;          // bytes it may have sent changed: send anew
    uint64_t contiguous = 0;             // the spool's first bytes, written without a gap
    uint64_t published = 0;              // what the upload may take of them
    std::map<uint64_t, uint64_t> pieces; // written beyond `contiguous`: start -> end
    // Small writes that follow each other, gathered here and written to the
    // spool in one go; the spool holds them before anything reads it.
    std::vector<char> staged;
    uint64_t staged_off = 0;

    ~handle_t()
    {
        stream.reset();
        download.reset();
        if (spool >= 0)
            close(spool);
        wipe(key); // the path names the password
    }
};

// Files being written: a lookup of their path answers from here, since the
// server does not have them yet.
std::mutex g_writing_mu;
std::map<std::string, std::pair<int, handle_t *>> g_writing;

void writing_add(handle_t *h)
{
    std::lock_guard<std::mutex> lock(g_writing_mu);
    auto &slot = g_writing[h->key];
    ++slot.first;
    slot.second = h;
}

void writing_remove(handle_t *h)
{
    std::lock_guard<std::mutex> lock(g_writing_mu);
    auto it = g_writing.find(h->key);
    if (it == g_writing.end())
        return;
    if (--it->second.first == 0)
        g_writing.erase(it);
    else if (it->second.second == h)
        it->second.second = nullptr;
}

// Files being read through the page cache: the kernel holds one size for
// all opens of a path, and a reader stops where it ends; a lookup never
// shows less than a reader of the path is still reading.
std::multimap<std::string, handle_t *> g_reading;

void reading_add(handle_t *h)
{
    std::lock_guard<std::mutex> lock(g_writing_mu);
    g_reading.emplace(h->key, h);
}

void reading_remove(handle_t *h)
{
    std::lock_guard<std::mutex> lock(g_writing_mu);
    auto [from, to] = g_reading.equal_range(h->key);
    for (auto it = from; it != to; ++it) {
        if (it->second == h) {
            g_reading.erase(it);
            return;
        }
    }
}

uint64_t reading_size(const std::string &key)
{
    std::lock_guard<std::mutex> lock(g_writing_mu);
    uint64_t size = 0;
    auto [from, to] = g_reading.equal_range(key);
    for (auto it = from; it != to; ++it)
        if (it->second->download)
            size = std::max(size, it->second->download->known());
    return size;
}

bool writing_size(const std::string &key, uint64_t &size)
{
    std::lock_guard<std::mutex> lock(g_writing_mu);
    auto it = g_writing.find(key);
    if (it == g_writing.end())
        return false;
    handle_t *h = it->second.second;
    size = h != nullptr ? h->size.load() : 0;
    return true;
}

handle_t *handle_of(fuse_file_info *fi)
{
    return reinterpret_cast<handle_t *>(static_cast<uintptr_t>(fi->fh));
}

void fill_dir(struct stat *st)
{
    st->st_mode = S_IFDIR | (g_allow_other ? 0777 : 0700);
    st->st_nlink = 2;
    st->st_uid = getuid();
    st->st_gid = getgid();
}

void fill_file(struct stat *st, uint64_t size)
{
    st->st_mode = S_IFREG | (g_allow_other ? 0666 : 0600);
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(size);
    st->st_blksize = 128 * 1024;
    st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
    st->st_uid = getuid();
    st->st_gid = getgid();
}

// Brings the remote file into the spool of a handle opened for changing
// it; 0 or an errno value. Called with h->mu held.
int load(handle_t *h)
{
    if (h->unloaded) {
        h->unloaded = false;
        download_t d(h->target, g_opts, h->spool);
        h->load_rc = d.wait_done();
        h->size = d.available();
    }
    return h->load_rc;
}

// A handle opened for changing a file is to replace it instead: its upload
// starts now and takes the bytes as they are written. Called with h->mu held.
void replace(handle_t *h)
{
    h->unloaded = false;
    h->size = 0;
    h->dirty = true;
    h->stream = std::make_unique<upload_t>(h->target, g_opts, h->spool);
}

bool truncate_opened(const std::string &key)
{
    std::lock_guard<std::mutex> lock(g_writing_mu);
    auto it = g_writing.find(key);
    handle_t *h = it == g_writing.end() ? nullptr : it->second.second;
    if (h == nullptr)
        return false;
    std::lock_guard<std::mutex> hl(h->mu);
    if (!h->unloaded)
        return false;
    replace(h);
    return true;
}

// Hands the running upload what the writer wrote at [off, end), in order
// and in batches; a change to bytes it may have sent already stops it, and
// the close sends the whole file anew. Called with h->mu held.
void note_written(handle_t *h, uint64_t off, uint64_t end)
{
    if (!h->stream || h->stream_broken)
        return;
    if (off < h->published) {
        h->stream_broken = true;
        h->stream->cancel();
        return;
    }
    if (off <= h->contiguous) {
        if (end > h->contiguous)
            h->contiguous = end;
    } else {
        uint64_t &e = h->pieces[off];
        if (end > e)
            e = end;
    }
    while (!h->pieces.empty() && h->pieces.begin()->first <= h->contiguous) {
        if (h->pieces.begin()->second > h->contiguous)
            h->contiguous = h->pieces.begin()->second;
        h->pieces.erase(h->pieces.begin());
    }
    // Waking the upload for every small write would cost more than it moves.
    constexpr uint64_t batch = 256 * 1024;
    if (h->contiguous - h->published >= batch) {
        h->published = h->contiguous;
        h->stream->publish(h->published);
    }
}

// Writes all of [buf, buf + size) at `off`; 0 or an errno value.
int pwrite_all(int fd, const char *buf, size_t size, off_t off)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t w = pwrite(fd, buf + done, size - done, off + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return errno;
        done += static_cast<size_t>(w);
    }
    return 0;
}

// Moves the gathered writes into the spool; 0 or an errno value. Called
// with h->mu held.
int unstage(handle_t *h)
{
    if (h->staged.empty())
        return 0;
    const int rc = pwrite_all(h->spool, h->staged.data(), h->staged.size(), static_cast<off_t>(h->staged_off));
    if (rc != 0)
        return rc;
    note_written(h, h->staged_off, h->staged_off + h->staged.size());
    h->staged.clear();
    return 0;
}

// Sends a written file when its bytes are not on the server yet: ends the
// running upload, or sends the spool now.
int send_if_dirty(handle_t *h)
{
    std::lock_guard<std::mutex> lock(h->mu);
    if (int rc = unstage(h); rc != 0) {
        h->stream.reset();
        h->dirty = false;
        return rc;
    }
    if (h->stream) {
        std::unique_ptr<upload_t> stream = std::move(h->stream);
        h->dirty = false;
        if (!h->stream_broken)
            return stream->finish(h->size);
        stream.reset();
        h->stream_broken = false;
        return upload(h->target, g_opts, h->spool, h->size);
    }
    if (!h->dirty)
        return 0;
    h->dirty = false;
    return upload(h->target, g_opts, h->spool, h->size);
}

void *fs_init(fuse_conn_info *conn, fuse_config *cfg)
{
    // Every lookup asks again: the server's files change behind our back.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    // Reads go through the page cache, so that the kernel's read-ahead asks
    // for large blocks whatever size the reader reads in; each open starts
    // with an empty cache (no kernel_cache), since the file may have changed.
    cfg->direct_io = 0;
    cfg->kernel_cache = 0;
    // An existing file opened with O_TRUNC is opened, then truncated by
    // path: the answer keeps the size that readers of the path still need.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_ATOMIC_O_TRUNC);
    // The kernel would otherwise ask for the attributes on every read.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
    // The cached size of a file must follow the server, which a write-back
    // cache would not let it do.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
    // Read replies move from the spool file to the kernel without a copy
    // through this process.
    if (conn->capable & FUSE_CAP_SPLICE_WRITE)
        conn->want |= FUSE_CAP_SPLICE_WRITE;
    conn->max_write = 1024 * 1024;
    conn->max_readahead = conn->max_readahead > 1024 * 1024 ? conn->max_readahead : 1024 * 1024;
    return nullptr;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *fi)
{
    std::memset(st, 0, sizeof *st);
    if (fi != nullptr && fi->fh != 0) {
        handle_t *h = handle_of(fi);
        if (h->writable) {
            std::lock_guard<std::mutex> lock(h->mu);
            if (int rc = load(h); rc != 0)
                return -rc;
            fill_file(st, h->size);
        } else {
            // The kernel reads no further than this.
            fill_file(st, h->download ? h->download->size() : 0);
        }
        return 0;
    }
    target_t t;
    if (int rc = parse_path(path, t); rc != 0)
        return -rc;
    if (t.kind != node_kind_t::file) {
        fill_dir(st);
        return 0;
    }
    uint64_t size = 0;
    if (writing_size(path, size)) {
        fill_file(st, std::max(size, reading_size(path)));
        return 0;
    }
    // TFTP cannot ask before reading: the file is taken to exist, and the
    // open that reads it says whether it does.
    if (t.protocol == protocol_t::ftp) {
        if (int rc = probe(t, g_opts, size); rc != 0)
            return -rc;
    }
    fill_file(st, std::max(size, reading_size(path)));
    return 0;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    target_t t;
    if (int rc = parse_path(path, t); rc != 0)
        return -rc;
    if (t.kind == node_kind_t::file)
        return -ENOTDIR;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    if (t.kind == node_kind_t::root) {
        fill(buf, "ftp", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        fill(buf, "tftp", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

// A new handle for a file path, with its spool; -errno on failure.
int new_handle(const char *path, std::unique_ptr<handle_t> &out)
{
    auto h = std::make_unique<handle_t>();
    if (int rc = parse_path(path, h->target); rc != 0)
        return -rc;
    if (h->target.kind != node_kind_t::file)
        return -EISDIR;
    h->key = path;
    h->spool = open_spool(g_opts);
    if (h->spool < 0) {
        const int err = -h->spool;
        log_failure(h->target, "spool file", std::strerror(err));
        return -err;
    }
    out = std::move(h);
    return 0;
}

int fs_open(const char *path, fuse_file_info *fi)
{
    std::unique_ptr<handle_t> h;
    if (int rc = new_handle(path, h); rc != 0)
        return rc;
    const int acc = fi->flags & O_ACCMODE;
    h->writable = acc != O_RDONLY;
    if (h->writable && !(fi->flags & O_TRUNC)) {
        // Changing part of a file: all of it first (when first needed),
        // then the changes.
        h->unloaded = true;
    } else if (!h->writable) {
        h->download = std::make_unique<download_t>(h->target, g_opts, h->spool);
        int rc = 0;
        // The first bytes (or the end) show that the file is there.
        (void)h->download->wait_for(1, rc);
        if (rc != 0)
            return -rc;
    } else {
        h->dirty = true; // truncated: the remote file becomes empty at least
        h->stream = std::make_unique<upload_t>(h->target, g_opts, h->spool);
    }
    // Writes go straight to the spool; reads of a file only read are cached.
    fi->direct_io = h->writable ? 1 : 0;
    fi->keep_cache = 0;
    fi->nonseekable = 0;
    if (h->writable) {
        writing_add(h.get());
    } else {
        reading_add(h.get());
        // The size the kernel holds came from the lookup, which may have
        // seen a file being written: it asks this open again before reading.
        fuse_invalidate_path(fuse_get_context()->fuse, path);
    }
    fi->fh = reinterpret_cast<uintptr_t>(h.release());
    return 0;
}

int fs_create(const char *path, mode_t, fuse_file_info *fi)
{
    std::unique_ptr<handle_t> h;
    if (int rc = new_handle(path, h); rc != 0)
        return rc;
    h->writable = true;
    h->dirty = true;
    h->stream = std::make_unique<upload_t>(h->target, g_opts, h->spool);
    fi->direct_io = 1;
    writing_add(h.get());
    fi->fh = reinterpret_cast<uintptr_t>(h.release());
    return 0;
}

// How much of [off, off + size) a read gets, once the download has brought
// it; -errno where the download failed before.
int readable(handle_t *h, size_t &size, off_t off)
{
    if (!h->download)
        return 0;
    int rc = 0;
    const uint64_t have = h->download->wait_for(static_cast<uint64_t>(off) + size, rc);
    if (rc != 0 && have < static_cast<uint64_t>(off) + size)
        return -rc;
    if (static_cast<uint64_t>(off) >= have)
        size = 0;
    else if (have - static_cast<uint64_t>(off) < size)
        size = static_cast<size_t>(have - static_cast<uint64_t>(off));
    return 0;
}

// The start of every read: a writable handle first has the remote bytes and
// its own staged writes in the spool; then size is cut to what the spool
// holds from off on. 0 or a negative errno.
int prepare_read(handle_t *h, size_t &size, off_t off)
{
    if (h->writable) {
        std::lock_guard<std::mutex> lock(h->mu);
        if (int rc = load(h); rc != 0)
            return -rc;
        if (int rc = unstage(h); rc != 0)
            return -rc;
    }
    return readable(h, size, off);
}

// A read answered from the spool file by descriptor, so that the bytes
// are spliced to the kernel rather than copied through a buffer here.
int fs_read_buf(const char *, fuse_bufvec **bufp, size_t size, off_t off, fuse_file_info *fi)
{
    handle_t *h = handle_of(fi);
    if (int rc = prepare_read(h, size, off); rc != 0)
        return rc;
    auto *bv = static_cast<fuse_bufvec *>(std::malloc(sizeof(fuse_bufvec)));
    if (bv == nullptr)
        return -ENOMEM;
    *bv = FUSE_BUFVEC_INIT(size);
    bv->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
    bv->buf[0].fd = h->spool;
    bv->buf[0].pos = off;
    *bufp = bv;
    return 0;
}

int fs_read(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    handle_t *h = handle_of(fi);
    if (int rc = prepare_read(h, size, off); rc != 0)
        return rc;
    size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(h->spool, buf + done, size - done, off + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -errno;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int>(done);
}

int fs_write(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    handle_t *h = handle_of(fi);
    if (!h->writable)
        return -EBADF;
    std::lock_guard<std::mutex> lock(h->mu);
    if (int rc = load(h); rc != 0)
        return -rc;
    const uint64_t end = static_cast<uint64_t>(off) + size;
    constexpr size_t gather = 256 * 1024;
    if (h->stream && !h->stream_broken && size < gather) {
        if (!h->staged.empty() && static_cast<uint64_t>(off) != h->staged_off + h->staged.size()) {
            if (int rc = unstage(h); rc != 0)
                return -rc;
        }
        if (h->staged.empty()) {
            h->staged.reserve(gather);
            h->staged_off = static_cast<uint64_t>(off);
        }
        h->staged.insert(h->staged.end(), buf, buf + size);
        h->dirty = true;
        if (end > h->size)
            h->size = end;
        if (h->staged.size() >= gather) {
            if (int rc = unstage(h); rc != 0)
                return -rc;
        }
        return static_cast<int>(size);
    }
    if (int rc = unstage(h); rc != 0)
        return -rc;
    if (int rc = pwrite_all(h->spool, buf, size, off); rc != 0)
        return -rc;
    h->dirty = true;
    if (end > h->size)
        h->size = end;
    note_written(h, static_cast<uint64_t>(off), end);
    return static_cast<int>(size);
}

int fs_truncate(const char *path, off_t size, fuse_file_info *fi)
{
    if (fi == nullptr) {
        target_t t;
        if (int rc = parse_path(path, t); rc != 0)
            return -rc;
        if (t.kind != node_kind_t::file)
            return -EISDIR;
        // The truncation of an open with O_TRUNC names no handle: it is
        // the latest one opened for writing the path, still untouched.
        return size == 0 && truncate_opened(path) ? 0 : -EOPNOTSUPP;
    }
    handle_t *h = handle_of(fi);
    if (!h->writable)
        return -EBADF;
    std::lock_guard<std::mutex> lock(h->mu);
    if (h->unloaded && size == 0) {
        replace(h);
        return 0;
    }
    if (int rc = load(h); rc != 0)
        return -rc;
    if (int rc = unstage(h); rc != 0)
        return -rc;
    if (ftruncate(h->spool, size) != 0)
        return -errno;
    if (h->stream && static_cast<uint64_t>(size) != h->size && !h->stream_broken) {
        h->stream_broken = true; // the running upload cannot take it back
        h->stream->cancel();
    }
    h->size = static_cast<uint64_t>(size);
    h->dirty = true;
    return 0;
}

// The result of a close: a written file is sent here, and the descriptor's
// close() returns what the server made of it.
int fs_flush(const char *, fuse_file_info *fi)
{
    handle_t *h = handle_of(fi);
    return h->writable ? -send_if_dirty(h) : 0;
}

int fs_fsync(const char *, int, fuse_file_info *fi)
{
    return fs_flush(nullptr, fi);
}

int fs_release(const char *, fuse_file_info *fi)
{
    std::unique_ptr<handle_t> h(handle_of(fi));
    if (h->writable) {
        // Normally flushed already; a failure here has no caller left to
        // hear of it but the log.
        (void)send_if_dirty(h.get());
        writing_remove(h.get());
    } else {
        reading_remove(h.get());
    }
    return 0;
}

int fs_statfs(const char *, struct statvfs *st)
{
    std::memset(st, 0, sizeof *st);
    st->f_bsize = 128 * 1024;
    st->f_frsize = 128 * 1024;
    st->f_blocks = st->f_bfree = st->f_bavail = 1ull << 30;
    st->f_namemax = 255;
    return 0;
}

// Ownership, modes and times are the server's business; accepted so that
// copying tools that set them do not fail.
int fs_chmod(const char *, mode_t, fuse_file_info *)
{
    return 0;
}
int fs_chown(const char *, uid_t, gid_t, fuse_file_info *)
{
    return 0;
}
int fs_utimens(const char *, const struct timespec[2], fuse_file_info *)
{
    return 0;
}

fuse_operations make_operations()
{
    fuse_operations ops{};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.create = fs_create;
    ops.read = fs_read;
    ops.read_buf = fs_read_buf;
    ops.write = fs_write;
    ops.truncate = fs_truncate;
    ops.flush = fs_flush;
    ops.fsync = fs_fsync;
    ops.release = fs_release;
    ops.statfs = fs_statfs;
    ops.chmod = fs_chmod;
    ops.chown = fs_chown;
    ops.utimens = fs_utimens;
    return ops;
}

struct cmdline_t {
    unsigned connect_timeout = 15;
    unsigned stall_timeout = 30;
    unsigned tftp_blksize = 65464;
    char *spool_dir = nullptr;
    int help = 0;
    int version = 0;
    int allow_other = 0;
};

#define FERRYFS_OPT(t, p)                                                                                              \
    {                                                                                                                  \
        t, offsetof(cmdline_t, p), 1                                                                                   \
    }
const fuse_opt k_opts[] = {
    FERRYFS_OPT("connect_timeout=%u", connect_timeout),
    FERRYFS_OPT("stall_timeout=%u", stall_timeout),
    FERRYFS_OPT("tftp_blksize=%u", tftp_blksize),
    FERRYFS_OPT("spool_dir=%s", spool_dir),
    FERRYFS_OPT("-h", help),
    FERRYFS_OPT("--help", help),
    FERRYFS_OPT("-V", version),
    FERRYFS_OPT("--version", version),
    FUSE_OPT_KEY("allow_other", 1),
    FUSE_OPT_END,
};

// allow_other is both ours (it opens the modes up) and the kernel's: noted
// here and kept for the mount.
int keep_option(void *data, const char *, int key, fuse_args *)
{
    if (key == 1)
        static_cast<cmdline_t *>(data)->allow_other = 1;
    return 1;
}

void usage(FILE *out)
{
    std::fprintf(out, "usage: ferryfs [-f] [-o OPTION[,OPTION...]] [MOUNTPOINT]\n"
                      "Presents FTP and TFTP servers as files below MOUNTPOINT/ftp/ and\n"
                      "MOUNTPOINT/tftp/ (MOUNTPOINT defaults to /mnt/fuse).\n"
                      "\n"
                      "  -f                     stay in the foreground, failures also on stderr\n"
                      "  -o connect_timeout=N   seconds to wait for a connection (default 15)\n"
                      "  -o stall_timeout=N     seconds without a byte moved before a transfer\n"
                      "                         fails with ETIMEDOUT (default 30)\n"
                      "  -o tftp_blksize=N      TFTP block size asked for, 8 to 65464 (default\n"
                      "                         65464; 512 when the server does not take it)\n"
                      "  -o spool_dir=DIR       where transfers are spooled (default /tmp)\n"
                      "  -o allow_other         let other users than the one mounting in\n"
                      "  -h, --help             this text\n"
                      "  -V, --version          the version\n");
}

// The kernel reads ahead 128 KiB at a time on a new mount; larger blocks
// mean fewer requests for the same bytes. Only root may change it, and
// nothing but speed depends on it. The mount's device comes from the mount
// table: asking the mount itself would wait for this process to serve it.
void widen_readahead(const std::string &mountpoint)
{
    FILE *mi = std::fopen("/proc/self/mountinfo", "r");
    if (mi == nullptr)
        return;
    char line[4096];
    std::string dev;
    while (std::fgets(line, sizeof line, mi) != nullptr) {
        char id[64], point[4096];
        if (std::sscanf(line, "%*d %*d %63s %*s %4095s", id, point) == 2 && point == mountpoint)
            dev = id; // the last mount on that point is ours
    }
    std::fclose(mi);
    if (dev.empty())
        return;
    if (FILE *f = std::fopen(("/sys/class/bdi/" + dev + "/read_ahead_kb").c_str(), "w")) {
        std::fputs("1024", f);
        std::fclose(f);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    cmdline_t cl;
    if (fuse_opt_parse(&args, &cl, k_opts, keep_option) != 0) {
        usage(stderr);
        return 2;
    }
    if (cl.help) {
        usage(stdout);
        return 0;
    }
    if (cl.version) {
        std::printf("ferryfs %s\n", FERRYFS_VERSION);
        return 0;
    }
    if (cl.stall_timeout == 0 || cl.connect_timeout == 0 || cl.tftp_blksize < 8 || cl.tftp_blksize > 65464) {
        std::fprintf(stderr, "ferryfs: time-outs must be at least 1 s and tftp_blksize 8 to 65464\n");
        return 2;
    }
    g_opts.connect_timeout = cl.connect_timeout;
    g_opts.stall_timeout = cl.stall_timeout;
    g_opts.tftp_blksize = cl.tftp_blksize;
    if (cl.spool_dir != nullptr) {
        g_opts.spool_dir = cl.spool_dir;
        std::free(cl.spool_dir);
    }
    g_allow_other = cl.allow_other != 0;
    // Permission checks by the kernel on the modes shown; without
    // allow_other only the mounting user gets in at all.
    fuse_opt_add_arg(&args, "-odefault_permissions,fsname=ferryfs,subtype=ferryfs");

    fuse_cmdline_opts cmd{};
    if (fuse_parse_cmdline(&args, &cmd) != 0) {
        usage(stderr);
        fuse_opt_free_args(&args);
        return 2;
    }
    const std::string mountpoint = cmd.mountpoint != nullptr ? cmd.mountpoint : "/mnt/fuse";
    g_opts.foreground = cmd.foreground != 0;

    fuse_operations ops = make_operations();
    fuse *fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    int status = 1;
    if (fs != nullptr) {
        if (fuse_mount(fs, mountpoint.c_str()) == 0) {
            widen_readahead(mountpoint);
            if (fuse_daemonize(cmd.foreground) == 0 && fuse_set_signal_handlers(fuse_get_session(fs)) == 0) {
                transfer_init(g_opts);
                fuse_loop_config *loop = fuse_loop_cfg_create();
                fuse_loop_cfg_set_clone_fd(loop, cmd.clone_fd);
                if (cmd.max_idle_threads != UINT_MAX)
                    fuse_loop_cfg_set_idle_threads(loop, cmd.max_idle_threads);
                // Each open file may hold a thread for a whole upload.
                fuse_loop_cfg_set_max_threads(loop, 64);
                const int rc = cmd.singlethread ? fuse_loop(fs) : fuse_loop_mt(fs, loop);
                // An unmount ends the loop with 0, a signal with its number:
                // both are the stop that was asked for.
                status = rc == 0 || rc == SIGTERM || rc == SIGINT || rc == SIGHUP ? 0 : 1;
                fuse_loop_cfg_destroy(loop);
                fuse_remove_signal_handlers(fuse_get_session(fs));
                // Stopping already: a late stop signal must not cut the
                // clean-up short.
                std::signal(SIGTERM, SIG_IGN);
                std::signal(SIGINT, SIG_IGN);
                std::signal(SIGHUP, SIG_IGN);
                transfer_shutdown();
            }
            fuse_unmount(fs);
        }
        fuse_destroy(fs);
    }
    free(cmd.mountpoint);
    fuse_opt_free_args(&args);
    return status;
}
