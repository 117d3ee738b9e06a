// ferryfs: a FUSE file system that presents FTP and TFTP servers as files.
// Below MOUNTPOINT/ftp/ and MOUNTPOINT/tftp/ the first name is the server
// with its credentials, the second the remote file. Reading an open file
// yields the remote bytes (downloaded on a thread into an anonymous spool
// file, served through the page cache as they arrive); writes, gathered by
// the kernel's write-back cache, fill a spool file that an upload sends on
// as they come, and close() returns the upload's result. Built on libfuse's
// low-level interface, which lets each lookup choose the node it answers
// with (see node_t).
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <csignal>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "ferryfs_ioctl.h"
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
fuse_session *g_se = nullptr; // for the notices sent to the kernel

// One open file: its target, its spool, and for reading the download.
struct handle_t {
    target_t target;
    std::string key; // the path, for the table of files being written
    int spool = -1;
    bool writable = false;
    // The thread that opened it: the truncation that an open with O_TRUNC
    // sends after it names no handle, but comes from the same thread.
    pid_t opener = 0;
    bool released = false;    // the kernel let it go (under mu)
    fuse_ino_t writer_of = 0; // the node it counts as a writer of
    std::mutex mu;            // orders writes, truncation and the upload
    bool dirty = false;       // the remote file does not hold the spool's bytes yet
    // The writer gave its bytes up (FERRYFS_IOC_ABANDON): nothing more
    // reaches the server through this handle.
    bool abandoned = false;
    // The upload a close is waiting for, which an abandon cancels without
    // mu (the close holds it meanwhile); both under finish_mu, as is
    // abandon_asked, set by an abandon before it waits for mu.
    std::mutex finish_mu;
    upload_t *finishing = nullptr;
    bool abandon_asked = false;
    // Of the spool, for a writable file; written under mu, read without it
    // by lookups, which must not wait for a transfer that holds mu.
    std::atomic<uint64_t> size{0};
    // Opened for writing without truncation: the remote bytes are fetched
    // when first needed, so that a truncation right after the open (how
    // the kernel truncates an existing file) fetches nothing.
    bool unloaded = false;
    int load_rc = 0;
    std::unique_ptr<download_t> download;
    // A reading handle served through the page cache: the size the kernel
    // holds for the file, which bounds what it asks for (-1: reads bypass
    // the cache).
    std::atomic<int64_t> kernel_size{-1};
    // A created or truncated file goes to the server while it is written:
    // the upload gets the spool's bytes as far as they run without a gap.
    std::shared_ptr<upload_t> stream;
    bool stream_broken = false;          // bytes it may have sent changed: send anew
    uint64_t contiguous = 0;             // the spool's first bytes, written without a gap
    uint64_t published = 0;              // what the upload may take of them
    std::map<uint64_t, uint64_t> pieces; // written beyond `contiguous`: start -> end

    ~handle_t()
    {
        stream.reset();
        download.reset();
        if (spool >= 0)
            close(spool);
        wipe(key); // the path names the password
    }
};

// A handle is shared by the kernel's file (fi->fh holds one of these) and
// by the table below, so that the table's users may let go of the table's
// lock before they take a handle's, which a transfer may hold for long.
using handle_ptr = std::shared_ptr<handle_t>;

// Files open now, by the reference fi->fh holds: on stop, every transfer
// they run is cancelled and joined before libcurl is cleaned up.
std::mutex g_open_mu;
std::set<handle_ptr *> g_open;

// Files being written: a lookup of their path answers from here, since the
// server does not have them yet. Every handle writing the path, the
// latest opened last. Never held while waiting for a handle's lock.
std::mutex g_writing_mu;
std::map<std::string, std::vector<handle_ptr>> g_writing;

void writing_add(const handle_ptr &h)
{
    std::lock_guard<std::mutex> lock(g_writing_mu);
    g_writing[h->key].push_back(h);
}

void writing_remove(const handle_ptr &h)
{
    std::lock_guard<std::mutex> lock(g_writing_mu);
    auto it = g_writing.find(h->key);
    if (it == g_writing.end())
        return;
    auto &all = it->second;
    all.erase(std::remove(all.begin(), all.end(), h), all.end());
    if (all.empty()) {
        auto gone = g_writing.extract(it);
        wipe(gone.key()); // the path names the password
    }
}

// The handles writing a path, oldest first.
std::vector<handle_ptr> writing_handles(const std::string &key)
{
    std::lock_guard<std::mutex> lock(g_writing_mu);
    auto it = g_writing.find(key);
    return it == g_writing.end() ? std::vector<handle_ptr>() : it->second;
}

bool writing_size(const std::string &key, uint64_t &size)
{
    std::lock_guard<std::mutex> lock(g_writing_mu);
    auto it = g_writing.find(key);
    if (it == g_writing.end())
        return false;
    size = it->second.back()->size.load();
    return true;
}

// ---- Lookups that find no file ----
// The kernel looks a name up before it creates it, so a lookup that finds
// no file is how every upload of a new file starts, and no failure. Its log
// line waits a moment: a create of the name in that time takes it back, and
// only a miss that no create follows is logged (by the thread here, or at
// the stop).
class misses_t
{
  public:
    void start()
    {
        worker_ = std::thread([this] { run(); });
    }
    // Logs what still waits.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (worker_.joinable())
            worker_.join();
    }
    // `key`: the path as the tables hold it.
    void add(const std::string &key, const target_t &t, const char *what, const std::string &why)
    {
        std::lock_guard<std::mutex> lock(mu_);
        waiting_[key] = miss_t{display_url(t), what, why, std::chrono::steady_clock::now() + GRACE};
        cv_.notify_all();
    }
    void take_back(const std::string &key)
    {
        std::lock_guard<std::mutex> lock(mu_);
        waiting_.erase(key);
    }

  private:
    // Far longer than the kernel takes from a lookup to the create after it.
    static constexpr std::chrono::seconds GRACE{2};
    struct miss_t {
        std::string where;
        const char *what = "";
        std::string why;
        std::chrono::steady_clock::time_point due;
    };

    void run()
    {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            auto next = now + std::chrono::hours(1);
            for (auto it = waiting_.begin(); it != waiting_.end();) {
                if (stopping_ || it->second.due <= now) {
                    log_failure(it->second.where, it->second.what, it->second.why);
                    it = waiting_.erase(it);
                } else {
                    next = std::min(next, it->second.due);
                    ++it;
                }
            }
            if (stopping_)
                return;
            cv_.wait_until(lock, next);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, miss_t> waiting_; // by the path's key
    bool stopping_ = false;
    std::thread worker_;
};
misses_t g_misses;

handle_t *handle_of(fuse_file_info *fi)
{
    return reinterpret_cast<handle_ptr *>(static_cast<uintptr_t>(fi->fh))->get();
}

// Gives the kernel's file its handle; the reference is registered as open.
void attach(fuse_file_info *fi, handle_ptr *ref)
{
    {
        std::lock_guard<std::mutex> lock(g_open_mu);
        g_open.insert(ref);
    }
    fi->fh = reinterpret_cast<uintptr_t>(ref);
}

void writer_done(fuse_ino_t ino);

// The kernel's file is gone (or never was): its reference is dropped, and
// its node has a writer less.
void detach(handle_ptr *ref)
{
    {
        std::lock_guard<std::mutex> lock(g_open_mu);
        g_open.erase(ref);
    }
    if ((*ref)->writer_of != 0)
        writer_done((*ref)->writer_of);
    delete ref;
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
    h->stream = std::make_shared<upload_t>(h->target, g_opts, h->spool);
}

// The truncation to zero that the kernel sends after an open with O_TRUNC
// names no handle: it is the one that thread opened last for the path, and
// still untouched. (Where no handle of the path was opened by that thread,
// the latest untouched one.) False where there is none. The handles' locks
// are taken with no table lock held: one may be held for a whole upload.
bool truncate_opened(const std::string &key, pid_t by)
{
    const std::vector<handle_ptr> all = writing_handles(key);
    handle_ptr mine, latest;
    for (const handle_ptr &h : all) {
        if (h->opener == by)
            mine = h;
        latest = h;
    }
    handle_ptr h = mine ? mine : latest;
    if (!h)
        return false;
    std::lock_guard<std::mutex> hl(h->mu);
    if (!h->unloaded || h->released)
        return false;
    replace(h.get());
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

// Waits for the end of an upload of the spool's `size` bytes, which the
// caller (holding h->mu) made; a writer that abandons its bytes meanwhile
// cancels it.
int finish_upload(handle_t *h, upload_t &u, uint64_t size)
{
    {
        std::lock_guard<std::mutex> lock(h->finish_mu);
        if (h->abandon_asked)
            u.cancel();
        h->finishing = &u;
    }
    const int rc = u.finish(size);
    std::lock_guard<std::mutex> lock(h->finish_mu);
    h->finishing = nullptr;
    return rc;
}

// Sends a written file when its bytes are not on the server yet: ends the
// running upload, or sends the spool now.
int send_if_dirty(handle_t *h)
{
    std::lock_guard<std::mutex> lock(h->mu);
    std::shared_ptr<upload_t> stream = std::move(h->stream);
    if (stream && !h->stream_broken) {
        h->dirty = false;
        return finish_upload(h, *stream, h->size);
    }
    if (!stream && !h->dirty)
        return 0;
    stream.reset();
    h->stream_broken = false;
    h->dirty = false;
    upload_t whole(h->target, g_opts, h->spool, static_cast<int64_t>(h->size.load()));
    return finish_upload(h, whole, h->size);
}

// ---- The servers named below ftp/ and tftp/ ----
// A server's name there ([user[:password]@]host...) holds its credentials.
// It is kept once, in a record of its own, while the kernel holds a node
// below it; the nodes' paths name the record instead ("/ftp/\x01<n>/..."),
// so that the password is in no path, table key or log of a path, and the
// record is wiped when the kernel forgets the last node that needs it.
struct authority_t {
    std::string name; // as the kernel gave it
    uint64_t refs = 0;
};

std::mutex g_auth_mu; // taken after g_nodes_mu, never before it
std::map<uint64_t, authority_t> g_auth;
// name -> record; looked up by a view (a temporary copy would be freed
// unwiped)
std::map<std::string, uint64_t, std::less<>> g_auth_ids;
uint64_t g_next_auth = 1;

constexpr char AUTH_MARK = '\x01'; // no composed name starts with it

// The record of a server's name, with one more reference; its number.
uint64_t auth_acquire(const char *name)
{
    std::lock_guard<std::mutex> lock(g_auth_mu);
    auto it = g_auth_ids.find(std::string_view(name));
    uint64_t id;
    if (it != g_auth_ids.end()) {
        id = it->second;
    } else {
        id = g_next_auth++;
        authority_t &a = g_auth[id];
        a.name = name;
        g_auth_ids.emplace(a.name, id);
    }
    ++g_auth[id].refs;
    return id;
}

void auth_release(uint64_t id)
{
    std::lock_guard<std::mutex> lock(g_auth_mu);
    auto it = g_auth.find(id);
    if (it == g_auth.end() || --it->second.refs > 0)
        return;
    if (auto at = g_auth_ids.find(std::string_view(it->second.name)); at != g_auth_ids.end()) {
        auto name = g_auth_ids.extract(at);
        wipe(name.key());
    }
    wipe(it->second.name);
    g_auth.erase(it);
}

// The number of the record a stored path names (0: none).
uint64_t auth_of(const std::string &stored)
{
    // "/ftp/\x01<n>..." or "/tftp/\x01<n>..."
    const size_t at = stored.find(AUTH_MARK);
    return at == std::string::npos ? 0 : std::strtoull(stored.c_str() + at + 1, nullptr, 10);
}

// A stored path with the server's name put back in place of its record:
// the path as the kernel named it, to be read as a target. False where the
// record is gone. `out` is sized once (no shorter copy left in freed memory).
bool expand(const std::string &stored, std::string &out)
{
    const size_t at = stored.find(AUTH_MARK);
    if (at == std::string::npos) {
        out = stored;
        return true;
    }
    const size_t end = stored.find('/', at);
    const uint64_t id = std::strtoull(stored.c_str() + at + 1, nullptr, 10);
    std::lock_guard<std::mutex> lock(g_auth_mu);
    auto it = g_auth.find(id);
    if (it == g_auth.end())
        return false;
    const std::string &name = it->second.name;
    const size_t rest = end == std::string::npos ? stored.size() : end;
    out.clear();
    out.reserve(at + name.size() + (stored.size() - rest));
    out.append(stored, 0, at);
    out += name;
    out.append(stored, rest, std::string::npos);
    return true;
}

// At a close the kernel is asked to let go of the server's name (and the
// names below it): it then forgets their nodes, which releases the record
// and so wipes the password. Asked from a thread of its own, which no
// request waits for (the kernel takes the directory's lock first).
std::mutex g_drop_mu;
std::condition_variable g_drop_cv;
std::vector<uint64_t> g_drop_queue; // records whose names go
bool g_drop_stop = false;

void drop_names_later(uint64_t auth)
{
    {
        std::lock_guard<std::mutex> lock(g_drop_mu);
        g_drop_queue.push_back(auth);
    }
    g_drop_cv.notify_one();
}

uint64_t dir_node(const std::string &path);

void drop_names_run()
{
    std::unique_lock<std::mutex> lock(g_drop_mu);
    for (;;) {
        g_drop_cv.wait(lock, [] { return g_drop_stop || !g_drop_queue.empty(); });
        if (g_drop_stop)
            return;
        const uint64_t auth = g_drop_queue.back();
        g_drop_queue.pop_back();
        lock.unlock();
        std::string name;
        {
            std::lock_guard<std::mutex> al(g_auth_mu);
            auto it = g_auth.find(auth);
            if (it != g_auth.end()) {
                name.reserve(it->second.name.size());
                name = it->second.name;
            }
        }
        // The record's nodes name their tree first: "/ftp/\x01<n>".
        if (!name.empty()) {
            for (const char *t : {"/ftp", "/tftp"})
                if (const uint64_t parent = dir_node(t); parent != 0)
                    (void)fuse_lowlevel_notify_inval_entry(g_se, parent, name.c_str(), name.size());
            wipe(name);
            scrub_stack();
        }
        lock.lock();
    }
}

// ---- The nodes the kernel knows ----
// The kernel names every file and directory by a node number. A directory
// keeps its number while the kernel holds it. Writes are cached by the
// kernel (write-back), which then keeps the size of a file it holds as its
// own: so a file gets a new number whenever a lookup finds that the node the
// kernel holds may no longer show the server's file (another size, or
// written through the mount), and the kernel starts the new one from the
// size the lookup gives. Opens of one node share the kernel's cached pages:
// two writers that opened the same node (both looked it up before either
// opened it) have their cached bytes handed to one of their handles.
struct node_t {
    std::string path;  // as stored: a server's name by its record (auth)
    uint64_t auth = 0; // the record this node holds a reference to
    bool is_file = false;
    uint64_t nlookup = 0;
    uint64_t size = 0;    // of a file, as the kernel was given it
    bool changed = false; // opened for writing: the kernel's size is its own
    // Handles open for writing on this node. The kernel hands a node's
    // cached writes to any one of them, so a node has one writer at most.
    int writers = 0;
    // TFTP tells a file's size only by sending it: the lookup starts the
    // read and keeps it here for the first open of the node.
    std::unique_ptr<handle_t> parked;
    ~node_t()
    {
        if (auth != 0)
            auth_release(auth);
    }
};

std::mutex g_nodes_mu;
std::unordered_map<fuse_ino_t, std::unique_ptr<node_t>> g_nodes;
std::map<std::string, fuse_ino_t> g_dirs;  // a directory's path -> its node
std::map<std::string, fuse_ino_t> g_files; // a file's path -> its newest node
fuse_ino_t g_next_ino = FUSE_ROOT_ID + 1;

// Files' attributes need no asking again: each lookup answers anew, and the
// kernel keeps the size of a file being written itself.
constexpr double FILE_ATTR_TIMEOUT = 3600;

// A name below the mount: `s` as the kernel named it (it names the
// password, and is wiped when it goes), `key` as stored (it does not).
struct path_t {
    std::string s;
    std::string key;
    uint64_t auth = 0; // a reference to the server's record, owned here
    path_t() = default;
    path_t(const path_t &) = delete;
    path_t &operator=(const path_t &) = delete;
    ~path_t()
    {
        wipe(s);
        if (auth != 0)
            auth_release(auth);
    }
    // The reference passes to a node.
    uint64_t give_auth()
    {
        const uint64_t a = auth;
        auth = 0;
        return a;
    }
};

// Removes `path` from a table of paths, wiping the key.
void forget_path(std::map<std::string, fuse_ino_t> &table, const std::string &path, fuse_ino_t ino)
{
    auto it = table.find(path);
    if (it != table.end() && it->second == ino) {
        auto gone = table.extract(it);
        wipe(gone.key());
    }
}

void set_path(std::map<std::string, fuse_ino_t> &table, const std::string &path, fuse_ino_t ino)
{
    auto it = table.find(path);
    if (it != table.end())
        it->second = ino;
    else
        table.emplace(path, ino);
}

void writer_done(fuse_ino_t ino)
{
    std::lock_guard<std::mutex> lock(g_nodes_mu);
    auto it = g_nodes.find(ino);
    if (it != g_nodes.end() && it->second->writers > 0)
        --it->second->writers;
}

// The node of a directory the kernel holds (0: none).
uint64_t dir_node(const std::string &path)
{
    std::lock_guard<std::mutex> lock(g_nodes_mu);
    auto it = g_dirs.find(path);
    return it == g_dirs.end() ? 0 : it->second;
}

// The path of a node, and of `name` in it where one is given; false for a
// node the kernel no longer holds. A name in ftp/ or tftp/ (a server) is
// stored by its record, which `out` then holds a reference to.
bool node_path(fuse_ino_t ino, path_t &out, const char *name = nullptr)
{
    std::string parent;
    bool in_tree;
    {
        std::lock_guard<std::mutex> lock(g_nodes_mu);
        auto it = g_nodes.find(ino);
        if (it == g_nodes.end())
            return false;
        parent = it->second->path;
    }
    in_tree = parent == "/ftp" || parent == "/tftp";
    if (name == nullptr) {
        out.key = parent;
    } else if (in_tree) {
        out.auth = auth_acquire(name);
        out.key = parent + '/' + AUTH_MARK + std::to_string(out.auth);
    } else {
        out.key = parent == "/" ? "/" + std::string(name) : parent + '/' + name;
    }
    return expand(out.key, out.s);
}

// The path of a node (and of `name` in it) read as a target; 0 or an
// errno value.
int node_target(fuse_ino_t ino, const char *name, path_t &path, target_t &t)
{
    if (!node_path(ino, path, name))
        return ENOENT;
    return parse_path(path.s, t);
}

// Attributes the kernel is given for a node.
void fill_entry(fuse_entry_param &e, fuse_ino_t ino, const node_t &n)
{
    e.ino = ino;
    e.generation = 0;
    e.entry_timeout = 0; // every path walk asks again: the server's files change behind our back
    if (n.is_file) {
        fill_file(&e.attr, n.size);
        e.attr_timeout = FILE_ATTR_TIMEOUT;
    } else {
        fill_dir(&e.attr);
        e.attr_timeout = 0;
    }
    e.attr.st_ino = ino;
}

// A new node (the kernel counts one lookup of it); called with g_nodes_mu
// held. It holds a reference to the record of its server.
fuse_ino_t add_node(std::unique_ptr<node_t> n)
{
    if (n->auth == 0) {
        n->auth = auth_of(n->path);
        if (n->auth != 0) {
            std::lock_guard<std::mutex> lock(g_auth_mu);
            ++g_auth[n->auth].refs;
        }
    }
    const fuse_ino_t ino = g_next_ino++;
    n->nlookup = 1;
    if (n->is_file)
        set_path(g_files, n->path, ino);
    else
        set_path(g_dirs, n->path, ino);
    g_nodes.emplace(ino, std::move(n));
    return ino;
}

// A new handle for a file path, with its spool; 0 or an errno value.
int new_handle(const path_t &path, std::unique_ptr<handle_t> &out)
{
    auto h = std::make_unique<handle_t>();
    if (int rc = parse_path(path.s, h->target); rc != 0)
        return rc;
    if (h->target.kind != node_kind_t::file)
        return EISDIR;
    h->key = path.key;
    h->spool = open_spool(g_opts);
    if (h->spool < 0) {
        const int err = -h->spool;
        log_failure(h->target, "spool file", std::strerror(err));
        return err;
    }
    out = std::move(h);
    return 0;
}

// A handle reading the remote file, its download started; 0 or an errno
// value (ENOENT for a missing file, found by the first bytes or the end).
// With `missing`, a missing file is not logged: its reason goes there.
int start_read(const path_t &path, std::unique_ptr<handle_t> &out, std::string *missing = nullptr)
{
    std::unique_ptr<handle_t> h;
    if (int rc = new_handle(path, h); rc != 0)
        return rc;
    h->download = std::make_unique<download_t>(h->target, g_opts, h->spool, missing != nullptr);
    int rc = 0;
    (void)h->download->wait_for(1, rc);
    if (rc == ENOENT && missing != nullptr)
        *missing = h->download->missing_why();
    if (rc != 0)
        return rc;
    out = std::move(h);
    return 0;
}

// The lookup of a file: its size now, and a node for the kernel (the one it
// holds where that still shows the file). 0 or an errno value.
int lookup_file(const path_t &where, const target_t &t, fuse_entry_param &e)
{
    const std::string &path = where.key;
    uint64_t size = 0;
    std::unique_ptr<handle_t> parked;
    if (writing_size(path, size)) {
        // Being written through the mount: the server does not have it yet.
    } else if (t.protocol == protocol_t::ftp) {
        std::string missing;
        if (int rc = probe(t, g_opts, size, &missing); rc != 0) {
            if (rc == ENOENT)
                g_misses.add(path, t, "lookup", missing);
            return rc;
        }
    } else {
        {
            // A node whose read no open has taken yet is as new as one
            // made now.
            std::lock_guard<std::mutex> lock(g_nodes_mu);
            auto it = g_files.find(path);
            node_t *n = it == g_files.end() ? nullptr : g_nodes.at(it->second).get();
            if (n != nullptr && n->parked && !n->changed) {
                ++n->nlookup;
                fill_entry(e, it->second, *n);
                return 0;
            }
        }
        std::string missing;
        if (int rc = start_read(where, parked, &missing); rc != 0) {
            if (rc == ENOENT)
                g_misses.add(path, t, "download", missing);
            return rc;
        }
        size = parked->download->size();
    }
    std::lock_guard<std::mutex> lock(g_nodes_mu);
    auto it = g_files.find(path);
    node_t *n = it == g_files.end() ? nullptr : g_nodes.at(it->second).get();
    if (!parked && n != nullptr && !n->changed && n->size == size) {
        ++n->nlookup;
        fill_entry(e, it->second, *n);
        return 0;
    }
    auto fresh = std::make_unique<node_t>();
    fresh->path = path;
    fresh->is_file = true;
    fresh->size = size;
    fresh->parked = std::move(parked);
    node_t &made = *fresh;
    fill_entry(e, add_node(std::move(fresh)), made);
    return 0;
}

// ---- Read replies ----
// libfuse answers a read with the bytes spliced from the spool file through
// a pipe of its own, which it grows to hold the reply, the reply's header
// and a page for each piece of the reply and one more. A pipe larger than
// pipe-max-size needs CAP_SYS_RESOURCE, which a daemon seldom has: libfuse
// then copies the reply instead (a read of the spool into a buffer and a
// write of it), which at the wire's speed costs a whole processor. So the
// largest read the kernel may ask for is what fits the largest pipe this
// process may have, found at start.
struct reply_plan_t {
    unsigned max_read = 0; // 0: no limit of ours (replies are copied)
    std::string copied;    // why replies cannot be spliced; empty when they can
};
reply_plan_t g_replies;

// The kernel's largest read with the largest write of 1 MiB asked for below.
constexpr size_t READ_MAX = 1024 * 1024;
// Below this, spliced replies would cost more in requests than they save.
constexpr size_t SPLICED_READ_MIN = 64 * 1024;
constexpr size_t REPLY_HEADER = 16; // struct fuse_out_header

// The room libfuse wants in its pipe beyond the bytes of a reply.
size_t pipe_slack(size_t page)
{
    return 3 * page + REPLY_HEADER;
}

// The largest read whose reply fits a pipe of at most `pipe_max` bytes, in
// whole pages, at most READ_MAX; 0 when none does.
size_t spliced_read_limit(size_t pipe_max, size_t page)
{
    // A pipe's size is a power of two pages: what is asked is rounded up.
    size_t pipe = page;
    while (pipe * 2 <= pipe_max)
        pipe *= 2;
    if (pipe_max < page || pipe <= pipe_slack(page))
        return 0;
    return std::min((pipe - pipe_slack(page)) / page * page, READ_MAX);
}

// Whether this process may have a pipe of `size` bytes, as libfuse asks it.
int try_pipe(size_t size)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    const int rc = fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(size)) < 0 ? errno : 0;
    close(fds[0]);
    close(fds[1]);
    return rc;
}

reply_plan_t plan_replies()
{
    reply_plan_t plan;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t pipe_max = 0;
    if (FILE *f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        unsigned long v = 0;
        if (std::fscanf(f, "%lu", &v) == 1)
            pipe_max = v;
        std::fclose(f);
    }
    if (pipe_max == 0) {
        plan.copied = "/proc/sys/fs/pipe-max-size cannot be read";
        return plan;
    }
    const size_t limit = spliced_read_limit(pipe_max, page);
    if (limit < SPLICED_READ_MIN) {
        plan.copied = "pipe-max-size is " + std::to_string(pipe_max) + " bytes";
        return plan;
    }
    if (int err = try_pipe(limit + pipe_slack(page)); err != 0) {
        plan.copied =
            "a pipe of " + std::to_string(limit + pipe_slack(page)) + " bytes is refused (" + std::strerror(err) + ")";
        return plan;
    }
    plan.max_read = static_cast<unsigned>(limit);
    return plan;
}

// How far the kernel reads ahead: two of the largest reads, so that its
// window splits into whole reads and no small one.
size_t readahead_bytes()
{
    return 2 * (g_replies.max_read != 0 ? g_replies.max_read : READ_MAX);
}

void fs_init(void *, fuse_conn_info *conn)
{
    // An existing file opened with O_TRUNC is opened, then truncated: the
    // open keeps the size that readers of the path still need.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_ATOMIC_O_TRUNC);
    // The kernel would otherwise ask for the attributes on every read.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
    // Writes of any size are gathered by the kernel and come here in large
    // blocks; the node numbers above keep the sizes right.
    if (conn->capable & FUSE_CAP_WRITEBACK_CACHE)
        conn->want |= FUSE_CAP_WRITEBACK_CACHE;
    // Read replies move from the spool file to the kernel without a copy
    // through this process.
    if (conn->capable & FUSE_CAP_SPLICE_WRITE)
        conn->want |= FUSE_CAP_SPLICE_WRITE;
    else if (g_replies.copied.empty())
        g_replies.copied = "the kernel takes no spliced replies";
    if (g_replies.max_read != 0)
        conn->max_read = g_replies.max_read; // as on the mount
    if (!g_replies.copied.empty())
        log_note("read replies are copied, not spliced: " + g_replies.copied);
    conn->max_write = 1024 * 1024;
    conn->max_readahead = std::max<unsigned>(conn->max_readahead, static_cast<unsigned>(readahead_bytes()));
}

__attribute__((noinline)) void lookup_request(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    path_t path;
    target_t t;
    if (int rc = node_target(parent, name, path, t); rc != 0) {
        // The one refusal worth a line: the name is well formed, and a
        // user may well wonder why it does not reach the server's file.
        if (const std::string_view seg = dot_segment(t.path); rc == EINVAL && !seg.empty())
            log_failure(t, "lookup", "the remote path holds a '" + std::string(seg) + "' segment");
        fuse_reply_err(req, rc);
        return;
    }
    fuse_entry_param e{};
    if (t.kind == node_kind_t::file) {
        if (int rc = lookup_file(path, t, e); rc != 0) {
            fuse_reply_err(req, rc);
            return;
        }
    } else {
        std::lock_guard<std::mutex> lock(g_nodes_mu);
        auto it = g_dirs.find(path.key);
        if (it != g_dirs.end()) {
            node_t &n = *g_nodes.at(it->second);
            ++n.nlookup;
            fill_entry(e, it->second, n);
        } else {
            auto n = std::make_unique<node_t>();
            n->path = path.key;
            n->auth = path.give_auth();
            node_t &made = *n;
            fill_entry(e, add_node(std::move(n)), made);
        }
    }
    fuse_reply_entry(req, &e);
}

void forget_node(fuse_ino_t ino, uint64_t count)
{
    std::unique_ptr<node_t> gone;
    {
        std::lock_guard<std::mutex> lock(g_nodes_mu);
        auto it = g_nodes.find(ino);
        if (it == g_nodes.end() || ino == FUSE_ROOT_ID)
            return;
        node_t &n = *it->second;
        n.nlookup = count < n.nlookup ? n.nlookup - count : 0;
        if (n.nlookup > 0)
            return;
        forget_path(n.is_file ? g_files : g_dirs, n.path, ino);
        gone = std::move(it->second);
        g_nodes.erase(it);
    }
    // A parked read ends here, outside the lock: it waits for its thread.
}

void fs_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
    forget_node(ino, nlookup);
    fuse_reply_none(req);
}

void fs_forget_multi(fuse_req_t req, size_t count, fuse_forget_data *forgets)
{
    for (size_t i = 0; i < count; ++i)
        forget_node(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

// The attributes of a node, or of an open file; 0 or an errno value.
int node_attr(fuse_ino_t ino, fuse_file_info *fi, struct stat &st, double &timeout)
{
    std::memset(&st, 0, sizeof st);
    timeout = FILE_ATTR_TIMEOUT;
    if (fi != nullptr && fi->fh != 0) {
        handle_t *h = handle_of(fi);
        if (h->writable) {
            std::lock_guard<std::mutex> lock(h->mu);
            if (int rc = load(h); rc != 0)
                return rc;
            fill_file(&st, h->size);
        } else {
            fill_file(&st, h->download ? h->download->size() : 0);
        }
        st.st_ino = ino;
        return 0;
    }
    path_t path;
    uint64_t size = 0;
    bool is_file;
    {
        std::lock_guard<std::mutex> lock(g_nodes_mu);
        auto it = g_nodes.find(ino);
        if (it == g_nodes.end())
            return ENOENT;
        is_file = it->second->is_file;
        size = it->second->size;
        if (is_file)
            path.key = it->second->path;
    }
    if (is_file) {
        (void)writing_size(path.key, size);
        fill_file(&st, size);
    } else {
        fill_dir(&st);
        timeout = 0;
    }
    st.st_ino = ino;
    return 0;
}

void fs_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    struct stat st;
    double timeout;
    if (int rc = node_attr(ino, fi, st, timeout); rc != 0)
        fuse_reply_err(req, rc);
    else
        fuse_reply_attr(req, &st, timeout);
}

// The length of a file changed through the mount; 0 or an errno value.
int truncate_file(fuse_ino_t ino, off_t size, fuse_file_info *fi, pid_t by)
{
    if (fi == nullptr || fi->fh == 0) {
        path_t path;
        target_t t;
        if (int rc = node_target(ino, nullptr, path, t); rc != 0)
            return rc;
        if (t.kind != node_kind_t::file)
            return EISDIR;
        // The truncation of an open with O_TRUNC names no handle.
        return size == 0 && truncate_opened(path.key, by) ? 0 : EOPNOTSUPP;
    }
    handle_t *h = handle_of(fi);
    if (!h->writable)
        return EBADF;
    std::lock_guard<std::mutex> lock(h->mu);
    if (h->abandoned)
        return 0;
    if (h->unloaded && size == 0) {
        replace(h);
        return 0;
    }
    if (int rc = load(h); rc != 0)
        return rc;
    if (ftruncate(h->spool, size) != 0)
        return errno;
    if (h->stream && static_cast<uint64_t>(size) != h->size && !h->stream_broken) {
        h->stream_broken = true; // the running upload cannot take it back
        h->stream->cancel();
    }
    h->size = static_cast<uint64_t>(size);
    h->dirty = true;
    return 0;
}

// Ownership, modes and times are the server's business; accepted so that
// copying tools that set them do not fail. A new length is a truncation.
__attribute__((noinline)) void setattr_request(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set,
                                               fuse_file_info *fi)
{
    if (to_set & FUSE_SET_ATTR_SIZE) {
        if (int rc = truncate_file(ino, attr->st_size, fi, fuse_req_ctx(req)->pid); rc != 0) {
            fuse_reply_err(req, rc);
            return;
        }
    }
    fs_getattr(req, ino, fi);
}

__attribute__((noinline)) void readdir_request(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *)
{
    path_t path;
    target_t t;
    if (int rc = node_target(ino, nullptr, path, t); rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    if (t.kind == node_kind_t::file) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<const char *> names{".", ".."};
    if (t.kind == node_kind_t::root) {
        names.push_back("ftp");
        names.push_back("tftp");
    }
    char buf[512];
    size_t used = 0;
    const size_t room = std::min(size, sizeof buf);
    for (size_t i = static_cast<size_t>(off); i < names.size(); ++i) {
        struct stat st = {};
        st.st_mode = S_IFDIR;
        // Listings skip entries numbered 0; the kernel looks the names up
        // for their real numbers.
        st.st_ino = i == 0 ? ino : 0xffffffff;
        const size_t need = fuse_add_direntry(req, buf + used, room - used, names[i], &st, static_cast<off_t>(i + 1));
        if (need > room - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, buf, used);
}

__attribute__((noinline)) void open_request(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    const int acc = fi->flags & O_ACCMODE;
    const bool writable = acc != O_RDONLY;
    path_t path;
    uint64_t node_size = 0;
    bool changed = false;
    std::unique_ptr<handle_t> h;
    {
        std::lock_guard<std::mutex> lock(g_nodes_mu);
        auto it = g_nodes.find(ino);
        if (it == g_nodes.end()) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        node_t &n = *it->second;
        if (writable && n.writers > 0) {
            // A second writer found the node before the first opened it.
            // ESTALE makes the kernel look the name up again, which gives
            // a node of its own (one opened for writing is never reused).
            fuse_reply_err(req, ESTALE);
            return;
        }
        path.key = n.path;
        node_size = n.size;
        changed = n.changed;
        if (writable) {
            n.changed = true;
            ++n.writers;
        } else {
            h = std::move(n.parked); // the read the lookup started
        }
    }
    // Until the handle is made, the node counts this writer; a failure
    // below lets it go.
    struct writer_slot_t {
        fuse_ino_t ino;
        bool held;
        ~writer_slot_t()
        {
            if (held)
                writer_done(ino);
        }
    } slot{ino, writable};
    if (!h && !expand(path.key, path.s)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (writable) {
        if (int rc = new_handle(path, h); rc != 0) {
            fuse_reply_err(req, rc);
            return;
        }
        h->writable = true;
        h->opener = fuse_req_ctx(req)->pid;
        h->writer_of = ino;
        slot.held = false;
        if (!(fi->flags & O_TRUNC)) {
            // Changing part of a file: all of it first (when first needed),
            // then the changes.
            h->unloaded = true;
        } else {
            h->dirty = true; // truncated: the remote file becomes empty at least
            h->stream = std::make_shared<upload_t>(h->target, g_opts, h->spool);
        }
        fi->direct_io = 0;
    } else {
        if (!h) {
            if (int rc = start_read(path, h); rc != 0) {
                fuse_reply_err(req, rc);
                return;
            }
        }
        // The kernel reads no further than the size it holds: where that
        // may not be the server's (written through the mount, or the server
        // now tells another), reads bypass the cache, which the size does
        // not bound.
        uint64_t size = 0;
        fi->direct_io = !changed && h->download->size_known(size) && size == node_size ? 0 : 1;
        if (!fi->direct_io)
            h->kernel_size = static_cast<int64_t>(node_size);
    }
    fi->keep_cache = 0;
    fi->nonseekable = 0;
    auto *ref = new handle_ptr(std::move(h));
    if ((*ref)->writable)
        writing_add(*ref);
    attach(fi, ref);
    if (fuse_reply_open(req, fi) != 0) {
        // The opener is gone (interrupted): no release will come.
        if ((*ref)->writable)
            writing_remove(*ref);
        detach(ref);
    }
}

__attribute__((noinline)) void create_request(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t,
                                              fuse_file_info *fi)
{
    path_t path;
    if (!node_path(parent, path, name)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    g_misses.take_back(path.key); // the lookup before this create found no file
    std::unique_ptr<handle_t> h;
    if (int rc = new_handle(path, h); rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    h->writable = true;
    h->opener = fuse_req_ctx(req)->pid;
    h->dirty = true;
    h->stream = std::make_shared<upload_t>(h->target, g_opts, h->spool);
    auto *ref = new handle_ptr(std::move(h));
    writing_add(*ref);
    fuse_entry_param e{};
    {
        std::lock_guard<std::mutex> lock(g_nodes_mu);
        auto n = std::make_unique<node_t>();
        n->path = path.key;
        n->is_file = true;
        n->changed = true;
        n->writers = 1;
        node_t &made = *n;
        fill_entry(e, add_node(std::move(n)), made);
    }
    (*ref)->writer_of = e.ino;
    fi->direct_io = 0;
    fi->keep_cache = 0;
    attach(fi, ref);
    if (fuse_reply_create(req, &e, fi) != 0) {
        forget_node(e.ino, 1);
        writing_remove(*ref);
        detach(ref);
    }
}

// How much of [off, off + size) a read gets, once the download has brought
// it; 0 or an errno value where the download failed before.
int readable(handle_t *h, size_t &size, off_t off)
{
    if (!h->download)
        return 0;
    int rc = 0;
    const uint64_t have = h->download->wait_for(static_cast<uint64_t>(off) + size, rc);
    if (rc != 0 && have < static_cast<uint64_t>(off) + size)
        return rc;
    if (static_cast<uint64_t>(off) >= have)
        size = 0;
    else if (have - static_cast<uint64_t>(off) < size)
        size = static_cast<size_t>(have - static_cast<uint64_t>(off));
    return 0;
}

// The start of every read: a writable handle first has the remote bytes in
// the spool; then size is cut to what the spool holds from off on. 0 or an
// errno value.
int prepare_read(handle_t *h, size_t &size, off_t off)
{
    if (h->writable) {
        std::lock_guard<std::mutex> lock(h->mu);
        if (int rc = load(h); rc != 0)
            return rc;
    }
    return readable(h, size, off);
}

// Makes the kernel's size of a file `end` bytes, from a smaller one: the
// last byte is stored into its cache, which extends the size as a write
// would. (With write-back caching the kernel takes no size from the
// attributes of a file it holds.) False where the spool cannot be read.
bool grow_kernel_size(handle_t *h, fuse_ino_t ino, uint64_t end)
{
    char last;
    if (pread(h->spool, &last, 1, static_cast<off_t>(end - 1)) != 1)
        return false;
    fuse_bufvec bv = FUSE_BUFVEC_INIT(1);
    bv.buf[0].mem = &last;
    return fuse_lowlevel_notify_store(g_se, ino, static_cast<off_t>(end - 1), &bv, FUSE_BUF_NO_SPLICE) == 0;
}

// The kernel asks for no byte past the size it was given at the lookup,
// which is what the server announced (FTP's SIZE). A read through the cache
// that reaches that size waits for the end of the download: where the
// server sent more, the kernel's size grows to the whole file before the
// read is answered. The size can grow only by bytes stored past the pages
// this read fills (the kernel holds them until the answer), and a reader
// may look at the size as soon as they are answered: where the whole file
// ends within those pages, the read fails instead, as it does where the
// server sent less (the kernel keeps the size of a file it caches for
// writing, and would show zeros after the last byte). 0 or an errno value.
int settle_end(handle_t *h, fuse_ino_t ino, size_t asked, off_t off, size_t &size)
{
    const int64_t known = h->kernel_size.load();
    if (h->writable || !h->download || known < 0 || static_cast<uint64_t>(off) + asked < static_cast<uint64_t>(known))
        return 0;
    if (int rc = h->download->wait_done(); rc != 0)
        return rc;
    const uint64_t end = h->download->available();
    if (end < static_cast<uint64_t>(known)) {
        log_failure(h->target, "download",
                    "the file ended " + std::to_string(static_cast<uint64_t>(known) - end) +
                        " bytes before the size the server announced; read refused");
        return EIO;
    }
    if (end == static_cast<uint64_t>(known))
        return 0;
    if (end - 1 < static_cast<uint64_t>(off) + asked) {
        log_failure(h->target, "download",
                    "the file ended " + std::to_string(end - static_cast<uint64_t>(known)) +
                        " bytes after the size the server announced, within its last page; read refused");
        return EIO;
    }
    size = static_cast<uint64_t>(off) >= end ? 0 : static_cast<size_t>(std::min<uint64_t>(asked, end - off));
    if (!grow_kernel_size(h, ino, end))
        return EIO;
    h->kernel_size = static_cast<int64_t>(end);
    return 0;
}

// A read answered from the spool file by descriptor, so that the bytes
// are spliced to the kernel rather than copied through a buffer here.
void fs_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *fi)
{
    handle_t *h = handle_of(fi);
    const size_t asked = size;
    int rc = prepare_read(h, size, off);
    if (rc == 0)
        rc = settle_end(h, ino, asked, off, size);
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    fuse_bufvec bv = FUSE_BUFVEC_INIT(size);
    bv.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
    bv.buf[0].fd = h->spool;
    bv.buf[0].pos = off;
    fuse_reply_data(req, &bv, FUSE_BUF_SPLICE_MOVE);
}

// Whether the n bytes at buf are what the spool holds at off.
bool same_as_spool(int fd, const char *buf, size_t n, off_t off)
{
    char have[64 * 1024];
    while (n > 0) {
        const size_t k = std::min(n, sizeof have);
        const ssize_t got = pread(fd, have, k, off);
        if (got != static_cast<ssize_t>(k) || std::memcmp(have, buf, k) != 0)
            return false;
        buf += k;
        n -= k;
        off += static_cast<off_t>(k);
    }
    return true;
}

// A write into the spool; the bytes written, or a negative errno.
int write_file(handle_t *h, const char *buf, size_t size, off_t off)
{
    if (!h->writable)
        return -EBADF;
    std::lock_guard<std::mutex> lock(h->mu);
    if (h->abandoned)
        return static_cast<int>(size); // going nowhere, as the writer asked
    if (int rc = load(h); rc != 0)
        return -rc;
    const size_t asked = size;
    // The kernel writes a page again when it was sent before it was full;
    // what the upload has taken of it is the same, and only the rest is new.
    if (h->stream && !h->stream_broken && static_cast<uint64_t>(off) < h->published) {
        const size_t before = static_cast<size_t>(std::min<uint64_t>(h->published - off, size));
        if (same_as_spool(h->spool, buf, before, off)) {
            buf += before;
            size -= before;
            off += static_cast<off_t>(before);
            if (size == 0)
                return static_cast<int>(asked);
        }
    }
    // The kernel's write-back cache has gathered small writes into blocks.
    const uint64_t end = static_cast<uint64_t>(off) + size;
    if (int rc = pwrite_all(h->spool, buf, size, off); rc != 0)
        return -rc;
    h->dirty = true;
    if (end > h->size)
        h->size = end;
    note_written(h, static_cast<uint64_t>(off), end);
    return static_cast<int>(asked);
}

void fs_write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    const int rc = write_file(handle_of(fi), buf, size, off);
    if (rc < 0)
        fuse_reply_err(req, -rc);
    else
        fuse_reply_write(req, static_cast<size_t>(rc));
}

// The result of a close: a written file is sent here (the kernel has
// written back what it cached first), and the descriptor's close() returns
// what the server made of it.
void fs_flush(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    handle_t *h = handle_of(fi);
    fuse_reply_err(req, h->writable ? send_if_dirty(h) : 0);
}

// As a close, but an fsync says the bytes are on the server: after an
// abandon they are not, also where it came while the kernel still handed
// over the written bytes, before the fsync reached the daemon.
void fs_fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info *fi)
{
    handle_t *h = handle_of(fi);
    bool abandoned = false;
    if (h->writable) {
        std::lock_guard<std::mutex> lock(h->finish_mu);
        abandoned = h->abandon_asked;
    }
    if (abandoned)
        fuse_reply_err(req, ECANCELED);
    else
        fs_flush(req, ino, fi);
}

void fs_release(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    auto *ref = reinterpret_cast<handle_ptr *>(static_cast<uintptr_t>(fi->fh));
    handle_t *h = ref->get();
    if (h->writable) {
        // Normally flushed already; a failure here has no caller left to
        // hear of it but the log.
        (void)send_if_dirty(h);
        {
            std::lock_guard<std::mutex> lock(h->mu);
            h->released = true;
        }
        writing_remove(*ref);
    }
    const uint64_t auth = auth_of(h->key);
    detach(ref);
    fuse_reply_err(req, 0);
    if (auth != 0)
        drop_names_later(auth);
}

// The writer's bytes are not to reach the server: the running upload is
// cancelled (it removes its temporary name), and neither a later write nor
// the close sends anything. The upload's thread is joined outside the lock.
void abandon(handle_t *h)
{
    {
        // A close may be waiting for the upload while it holds h->mu.
        std::lock_guard<std::mutex> lock(h->finish_mu);
        h->abandon_asked = true;
        if (h->finishing != nullptr)
            h->finishing->cancel();
    }
    std::shared_ptr<upload_t> stream;
    {
        std::lock_guard<std::mutex> lock(h->mu);
        h->abandoned = true;
        h->dirty = false;
        h->unloaded = false;
        h->stream_broken = false;
        stream = std::move(h->stream);
    }
    // Ended here, its temporary name removed, though a writer waiting for
    // room may hold it a moment longer.
    if (stream) {
        stream->cancel();
        (void)stream->finish(0);
    }
    stream.reset();
}

// Requests without data (the kernel's "restricted" ioctls); one is known.
void fs_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *, fuse_file_info *fi, unsigned flags, const void *,
              size_t, size_t)
{
    if (cmd != FERRYFS_IOC_ABANDON || (flags & FUSE_IOCTL_DIR) || fi == nullptr || fi->fh == 0) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    handle_t *h = handle_of(fi);
    if (!h->writable) {
        fuse_reply_err(req, EBADF);
        return;
    }
    abandon(h);
    fuse_reply_ioctl(req, 0, nullptr, 0);
}

void fs_statfs(fuse_req_t req, fuse_ino_t)
{
    struct statvfs st = {};
    st.f_bsize = 128 * 1024;
    st.f_frsize = 128 * 1024;
    st.f_blocks = st.f_bfree = st.f_bavail = 1ull << 30;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

// The requests that read a name as a target run below a frame of their
// own, which then scrubs the stack they used (see scrub_stack). A server's
// name is also overwritten in the request buffer, which lives on for later
// requests.
void fs_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    lookup_request(req, parent, name);
    explicit_bzero(const_cast<char *>(name), std::strlen(name));
    scrub_stack();
}

void fs_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    open_request(req, ino, fi);
    scrub_stack();
}

void fs_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, fuse_file_info *fi)
{
    create_request(req, parent, name, mode, fi);
    scrub_stack();
}

void fs_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, fuse_file_info *fi)
{
    setattr_request(req, ino, attr, to_set, fi);
    scrub_stack();
}

void fs_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *fi)
{
    readdir_request(req, ino, size, off, fi);
    scrub_stack();
}

fuse_lowlevel_ops make_operations()
{
    fuse_lowlevel_ops ops{};
    ops.init = fs_init;
    ops.lookup = fs_lookup;
    ops.forget = fs_forget;
    ops.forget_multi = fs_forget_multi;
    ops.getattr = fs_getattr;
    ops.setattr = fs_setattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.create = fs_create;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.flush = fs_flush;
    ops.fsync = fs_fsync;
    ops.release = fs_release;
    ops.statfs = fs_statfs;
    ops.ioctl = fs_ioctl;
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
        std::fprintf(f, "%zu", readahead_bytes() / 1024);
        std::fclose(f);
    }
}

// Forgets the nodes the kernel still holds: their paths name passwords,
// and a parked read still runs.
void forget_all_nodes()
{
    std::lock_guard<std::mutex> lock(g_nodes_mu);
    for (auto &table : {&g_files, &g_dirs})
        while (!table->empty()) {
            auto gone = table->extract(table->begin());
            wipe(gone.key());
        }
    g_nodes.clear();
}

// After the loop: no release will come for the files still open. Every
// transfer is cancelled (an upload removes its temporary name from the
// server) and its thread joined, before libcurl is cleaned up.
void stop_transfers()
{
    transfer_cancel_all();
    std::set<handle_ptr *> open;
    {
        std::lock_guard<std::mutex> lock(g_open_mu);
        open.swap(g_open);
    }
    {
        std::lock_guard<std::mutex> lock(g_writing_mu);
        while (!g_writing.empty()) {
            auto gone = g_writing.extract(g_writing.begin());
            wipe(gone.key());
        }
    }
    for (handle_ptr *ref : open)
        delete ref;
    forget_all_nodes();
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
    g_replies = plan_replies();
    if (g_replies.max_read != 0)
        fuse_opt_add_arg(&args, ("-omax_read=" + std::to_string(g_replies.max_read)).c_str());

    fuse_cmdline_opts cmd{};
    if (fuse_parse_cmdline(&args, &cmd) != 0) {
        usage(stderr);
        fuse_opt_free_args(&args);
        return 2;
    }
    const std::string mountpoint = cmd.mountpoint != nullptr ? cmd.mountpoint : "/mnt/fuse";
    g_opts.foreground = cmd.foreground != 0;

    const fuse_lowlevel_ops ops = make_operations();
    {
        auto root = std::make_unique<node_t>();
        root->path = "/";
        root->nlookup = 1;
        g_nodes.emplace(FUSE_ROOT_ID, std::move(root));
    }
    fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    g_se = se;
    int status = 1;
    // The stop signals are taken before the mount exists: one that comes as
    // soon as it does ends the loop before it starts, and the daemon cleanly.
    if (se != nullptr && fuse_set_signal_handlers(se) == 0) {
        if (fuse_session_mount(se, mountpoint.c_str()) == 0) {
            widen_readahead(mountpoint);
            if (fuse_daemonize(cmd.foreground) == 0) {
                transfer_init(g_opts);
                g_misses.start();
                fuse_loop_config *loop = fuse_loop_cfg_create();
                fuse_loop_cfg_set_clone_fd(loop, cmd.clone_fd);
                if (cmd.max_idle_threads != UINT_MAX)
                    fuse_loop_cfg_set_idle_threads(loop, cmd.max_idle_threads);
                // Each open file may hold a thread for a whole upload.
                fuse_loop_cfg_set_max_threads(loop, 64);
                // A stop ends the loop once the requests under way are
                // answered: the transfers they wait for (a close's upload)
                // are cancelled as soon as the stop is asked for.
                std::thread dropper(drop_names_run);
                std::atomic<bool> loop_over{false};
                std::thread watcher([&] {
                    while (!loop_over) {
                        if (fuse_session_exited(se) != 0) {
                            transfer_cancel_all();
                            return;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                });
                const int rc = cmd.singlethread ? fuse_session_loop(se) : fuse_session_loop_mt(se, loop);
                loop_over = true;
                watcher.join();
                {
                    std::lock_guard<std::mutex> lock(g_drop_mu);
                    g_drop_stop = true;
                }
                g_drop_cv.notify_one();
                dropper.join();
                // An unmount ends the loop with 0, a signal with its number:
                // both are the stop that was asked for.
                status = rc == 0 || rc == SIGTERM || rc == SIGINT || rc == SIGHUP ? 0 : 1;
                fuse_loop_cfg_destroy(loop);
                stop_transfers();
                g_misses.stop();
                transfer_shutdown();
            }
            fuse_session_unmount(se);
        }
        // Stopping already: a late stop signal must not cut the clean-up
        // short (ignored first, so that no moment is left where it would end
        // the process).
        std::signal(SIGTERM, SIG_IGN);
        std::signal(SIGINT, SIG_IGN);
        std::signal(SIGHUP, SIG_IGN);
        fuse_remove_signal_handlers(se);
    }
    if (se != nullptr)
        fuse_session_destroy(se);
    forget_all_nodes(); // also where the loop never ran
    free(cmd.mountpoint);
    fuse_opt_free_args(&args);
    return status;
}
