/*
 * Accepts loopback connections on one thread and gives each its own thread, which reads one
 * request, answers it and closes the socket. Start() settles the file or folder and the port
 * before any thread runs, so the threads read those fields without a lock. The fault switches are
 * atomics, which a test can change while responses are under way. Waits are short polls or sleeps
 * with a look at stopping_ in between, which lets Stop() join the threads without help from a
 * client.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Bounds how long a thread on a quiet socket takes to notice stopping_.
constexpr int kPollMs = 20;
// Between chunks the serving loop looks again at stopping_ and at the stall and drop limits.
constexpr size_t kChunkBytes = 16384;
constexpr size_t kMaxRequestBytes = 16384;

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

// The byte range a request asks for: [first, last], clipped to the size.
// False when the range starts beyond the end.
bool ParseRange(const std::string &request, int64_t size, bool *ranged, int64_t *first, int64_t *last) {
    *ranged = false;
    *first = 0;
    *last = size - 1;
    std::istringstream lines(request);
    std::string line;
    while (std::getline(lines, line)) {
        // Header names are matched without regard to case.
        if (strncasecmp(line.c_str(), "Range:", 6) != 0) {
            continue;
        }
        const size_t equals = line.find("bytes=");
        if (equals == std::string::npos) {
            // A range in another unit is ignored and the whole file is sent.
            return true;
        }
        const char *range = line.c_str() + equals + 6;
        char *end = nullptr;
        *first = std::strtoll(range, &end, 10);
        // Without digits after the dash, as in "bytes=100-", the last byte stays the end of the
        // file.
        if (end != nullptr && *end == '-' && end[1] >= '0' && end[1] <= '9') {
            const int64_t requested_last = std::strtoll(end + 1, nullptr, 10);
            // For a file of 150 bytes, "bytes=100-199" gives first 100 and last 149.
            if (requested_last < *last) {
                *last = requested_last;
            }
        }
        *ranged = true;
        // With 150 bytes, a first byte of 150 is already past the end. An empty file fails here
        // for a range starting at 0.
        return *first < size;
    }
    return true;
}

bool LoadFile(const std::string &path, std::string *bytes) {
    struct stat info {};
    // Folders are refused here: an empty path from RequestPath names the served folder itself and
    // so ends in a 404.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream content;
    // Copying from an empty file sets the fail bit of content only; the result is an empty string
    // and still counts as loaded.
    content << in.rdbuf();
    *bytes = content.str();
    return true;
}

// The path of a request line ("GET /a/b.ts?x HTTP/1.1" gives "a/b.ts"); never
// one that climbs out of the served folder.
std::string RequestPath(const std::string &request) {
    const size_t start = request.find(' ');
    if (start == std::string::npos) {
        return "";
    }
    size_t end = request.find_first_of(" ?#\r\n", start + 1);
    if (end == std::string::npos) {
        end = request.size();
    }
    std::string path = request.substr(start + 1, end - start - 1);
    while (!path.empty() && path[0] == '/') {
        path.erase(0, 1);
    }
    // Any two dots in a row are refused, so a plain name such as "a..b" is not served either.
    return path.find("..") == std::string::npos ? path : "";
}

}  // namespace

HttpServer::HttpServer(std::string file_path) : file_path_(std::move(file_path)) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start() {
    struct stat info {};
    // A single file is read once, here, and later changes to it do not show; files in a folder are
    // read anew for each request.
    folder_ = stat(file_path_.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (!folder_ && !LoadFile(file_path_, &body_)) {
        return false;
    }

    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) {
        return false;
    }
    const int yes = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one; getsockname below reads back which it was.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // A client may vanish between poll and accept; a blocking accept would then hang and Stop()
    // could not join the thread.
    SetNonBlocking(listen_fd_);
    port_ = ntohs(address.sin_port);
    // Cleared before the thread starts, or the accept loop would end at once after an earlier
    // Stop().
    stopping_ = false;
    acceptor_ = std::thread(&HttpServer::AcceptLoop, this);
    return true;
}

void HttpServer::Stop() {
    stopping_ = true;
    // The accept thread goes first: it alone adds connections, so the list cannot grow once it has
    // ended, and it no longer polls the listening socket closed below.
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    std::vector<Connection> connections;
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        connections.swap(connections_);
    }
    for (Connection &connection : connections) {
        connection.thread.join();
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        listen_fd_ = -1;
    }
}

std::string HttpServer::Url(const std::string &name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

void HttpServer::StallResponses() { stall_responses_ = true; }
void HttpServer::StallFromRequest(int request_number) { stall_from_request_ = request_number; }
void HttpServer::StallAfter(int64_t body_bytes) { stall_after_ = body_bytes; }
void HttpServer::DropAfter(int64_t body_bytes) { drop_after_ = body_bytes; }
void HttpServer::IgnoreRanges() { ignore_ranges_ = true; }
void HttpServer::OmitLength() { omit_length_ = true; }
// Puts back the values that mean no stall: 0 for the request number and -1 for the byte limit. The
// drop limit stays.
void HttpServer::Resume() {
    stall_responses_ = false;
    stall_from_request_ = 0;
    stall_after_ = -1;
}

void HttpServer::AcceptLoop() {
    while (!stopping_.load()) {
        pollfd waiting{listen_fd_, POLLIN, 0};
        if (poll(&waiting, 1, kPollMs) <= 0) {
            continue;
        }
        const int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        SetNonBlocking(fd);
        std::lock_guard<std::mutex> lock(connections_mutex_);
        // Finished connections are joined as new ones come: a server that
        // runs for a long time must not keep every thread it ever ran.
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->done->load()) {
                // A std::thread must be joined before it is destroyed. The flag is set after Serve
                // returns, so this hardly waits.
                it->thread.join();
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
        // The flag is shared, since the Connection moves about in the vector while the thread
        // still needs it.
        auto done = std::make_shared<std::atomic<bool>>(false);
        connections_.push_back({std::thread([this, fd, done] {
                                    Serve(fd);
                                    done->store(true);
                                }),
                                done});
    }
}

bool HttpServer::ReadRequest(int fd, std::string *request) {
    char buffer[2048];
    // The blank line that ends the headers may arrive split over several receives, so the search
    // runs over all the text gathered so far.
    while (!stopping_.load() && request->find("\r\n\r\n") == std::string::npos) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, kPollMs) <= 0) {
            continue;
        }
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        // The size is tested before the new bytes are added, so the text can reach 16384 + 2048
        // bytes at most.
        if (got <= 0 || request->size() > kMaxRequestBytes) {
            return false;
        }
        request->append(buffer, static_cast<size_t>(got));
    }
    return !stopping_.load();
}

bool HttpServer::SendAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        if (stopping_.load()) {
            return false;
        }
        pollfd waiting{fd, POLLOUT, 0};
        if (poll(&waiting, 1, kPollMs) <= 0) {
            continue;
        }
        // MSG_NOSIGNAL turns a send to a closed connection into an error; otherwise SIGPIPE would
        // end the test program. A send may also take only part of the data, hence the loop.
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            return false;
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

void HttpServer::Serve(int fd) {
    std::string request;
    if (!ReadRequest(fd, &request)) {
        close(fd);
        return;
    }
    // fetch_add returns the old value, so the first request is number 1.
    const int number = requests_.fetch_add(1) + 1;
    auto stalled = [this, number] {
        const int from = stall_from_request_.load();
        return stall_responses_.load() || (from > 0 && number >= from);
    };
    // The switches are read again on each round, so Resume() releases a held request, which then
    // goes on to load its file and send headers.
    while (stalled() && !stopping_.load()) {
        Pause();
    }

    std::string folder_body;
    if (folder_ && !LoadFile(file_path_ + "/" + RequestPath(request), &folder_body)) {
        static const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SendAll(fd, kNotFound, sizeof kNotFound - 1);
        close(fd);
        return;
    }
    const std::string &body = folder_ ? folder_body : body_;
    const int64_t size = static_cast<int64_t>(body.size());
    bool ranged = false;
    int64_t first = 0;
    int64_t last = 0;
    std::ostringstream headers;
    // While ranges are ignored, a range past the end is no error; the reset below turns it into
    // the whole file.
    if (!ParseRange(request, size, &ranged, &first, &last) && !ignore_ranges_.load()) {
        headers << "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" << size
                << "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SendAll(fd, headers.str().data(), headers.str().size());
        close(fd);
        return;
    }
    const bool offer_ranges = !ignore_ranges_.load();
    if (!offer_ranges) {
        ranged = false;
        first = 0;
        last = size - 1;
    }
    // Both ends are included: bytes 100 to 199 make 100. An empty file has last = -1 and gives 0.
    const int64_t length = last >= first ? last - first + 1 : 0;
    headers << (ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n")
            << "Content-Type: application/octet-stream\r\n" << (offer_ranges ? "Accept-Ranges: bytes\r\n" : "");
    if (!omit_length_.load()) {
        headers << "Content-Length: " << length << "\r\n";
    }
    if (ranged) {
        headers << "Content-Range: bytes " << first << "-" << last << "/" << size << "\r\n";
    }
    headers << "Connection: close\r\n\r\n";
    if (!SendAll(fd, headers.str().data(), headers.str().size())) {
        close(fd);
        return;
    }

    int64_t sent = 0;
    while (sent < length && !stopping_.load()) {
        int64_t chunk = std::min<int64_t>(static_cast<int64_t>(kChunkBytes), length - sent);
        const int64_t drop = drop_after_.load();
        // A limit of 20000 gives chunks of 16384 and 3616 bytes and then closes, although the
        // headers announced the full length. This test comes before the stall, so dropping wins
        // when both limits are reached.
        if (drop >= 0) {
            if (sent >= drop) {
                break;
            }
            chunk = std::min(chunk, drop - sent);
        }
        const int64_t stall = stall_after_.load();
        if (stall >= 0) {
            if (sent >= stall) {
                // The connection stays open; the limit is read again after each pause, so sending
                // goes on from the same byte after Resume().
                Pause();
                continue;
            }
            chunk = std::min(chunk, stall - sent);
        }
        if (!SendAll(fd, body.data() + first + sent, static_cast<size_t>(chunk))) {
            break;
        }
        sent += chunk;
        // A chunk is counted only once it has been handed over whole.
        bytes_sent_.fetch_add(chunk);
    }
    close(fd);
}
