// A loopback HTTP/1.1 server for network-source tests.
//
// Serves the bytes of one file for every GET request (any path), or, when the
// path given names a folder, the file of the request's path inside it (404
// when there is none), with Range support ("bytes=a-" and "bytes=a-b": 206 and Content-Range), one request per
// connection ("Connection: close"). Binds 127.0.0.1 on an ephemeral port and
// runs its own threads until Stop() or destruction.
//
// Faults on demand, for every response started after the call:
//   StallResponses()  read the request, answer nothing until Resume() or Stop()
//   StallFromRequest(n) the same for the n-th request (counting from 1) and
//                     every later one
//   StallAfter(n)     send the headers and at most n body bytes, then hold the
//                     connection open without sending until Resume() or Stop()
//   DropAfter(n)      send the headers and at most n body bytes, then close
//   IgnoreRanges()    answer every request with the whole file (200) and offer
//                     no ranges, as a plain static file server does
//   OmitLength()      send no Content-Length: the body ends where the
//                     connection closes, as a streaming server's does
// Resume() lifts both stalls (held connections continue); DropAfter(-1) ends
// dropping. Stop() closes every connection and joins every thread; it is safe
// to call twice and never waits for a client.
//
// Typical use:
//   HttpServer server(FixturePath("clip.mp4"));
//   ASSERT_TRUE(server.Start());
//   EngineOpen(server.Url("clip.mp4").c_str(), media);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HttpServer {
public:
    explicit HttpServer(std::string file_path);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Loads the file and starts listening; false when either fails.
    bool Start();
    void Stop();

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>/<name>".
    std::string Url(const std::string &name) const;

    void StallResponses();
    void StallFromRequest(int request_number);
    void StallAfter(int64_t body_bytes);
    void DropAfter(int64_t body_bytes);
    void IgnoreRanges();
    void OmitLength();
    void Resume();

    // Requests whose headers were read so far.
    int RequestCount() const { return requests_.load(); }
    // Body bytes sent so far, all connections together.
    int64_t BytesSent() const { return bytes_sent_.load(); }

private:
    void AcceptLoop();
    void Serve(int fd);
    bool ReadRequest(int fd, std::string *request);
    bool SendAll(int fd, const char *data, size_t size);

    std::string file_path_;
    std::string body_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    bool folder_ = false;
    std::atomic<bool> stall_responses_{false};
    std::atomic<int> stall_from_request_{0};
    std::atomic<int64_t> stall_after_{-1};
    std::atomic<int64_t> drop_after_{-1};
    std::atomic<bool> ignore_ranges_{false};
    std::atomic<bool> omit_length_{false};
    std::atomic<int> requests_{0};
    std::atomic<int64_t> bytes_sent_{0};
    std::thread acceptor_;
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex connections_mutex_;
    std::vector<Connection> connections_;
};
