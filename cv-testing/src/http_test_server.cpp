#include "cv_testing/http_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace cv_testing {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
// Completion token that returns the error in a tuple instead of throwing, so a failure ends only
// that coroutine.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// "http://host:port/path?q" -> "/path?q"; origin-form targets stay.
std::string path_of(std::string_view target)
{
    if (target.starts_with("/")) return std::string(target);
    const auto authority = target.find("://");
    // Text with neither a leading '/' nor a scheme is returned unchanged.
    if (authority == std::string_view::npos) return std::string(target);
    const auto slash = target.find('/', authority + 3);
    return slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
}

// unique_ptr whose deleter calls the given OpenSSL free function.
template <class T, auto Free>
using OpenSslPtr = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

// Runs the write callback into a memory BIO and copies out the PEM text it produced.
std::string pem_of(auto write)
{
    OpenSslPtr<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) throw std::runtime_error("writing PEM failed");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A day-long self-signed certificate for 127.0.0.1 that no client trusts.
void use_self_signed_certificate(asio::ssl::context& tls)
{
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    OpenSslPtr<X509, X509_free> certificate(X509_new());
    if (!key || !certificate) throw std::runtime_error("making a test certificate failed");
    // The version field is zero-based, so 2 marks an X.509 v3 certificate.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 60 * 60);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Using the subject as the issuer makes the certificate self-signed.
    X509_set_issuer_name(certificate.get(), name);
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("signing failed");

    const auto certificate_pem = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); });
    const auto key_pem = pem_of(
        [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    tls.use_certificate(asio::buffer(certificate_pem), asio::ssl::context::pem);
    tls.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
}

}  // namespace

// Held by both the server object and the thread lambda, so it stays alive while the server thread
// runs.
struct HttpTestServer::State : std::enable_shared_from_this<State> {
    asio::io_context io;
    tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    Scheme scheme;
    // A timer that never expires; paused answers wait on it until resume() cancels it.
    asio::steady_timer gate{io, asio::steady_timer::time_point::max()};
    bool resumed = false;  // touched on the server thread only

    // Guards scripts, received, accepted and body_sent, which test threads read while coroutines
    // update them.
    mutable std::mutex mutex;
    // Per path: the answers in turn, and how many requests came.
    std::map<std::string, std::pair<std::vector<ScriptedResponse>, std::size_t>> scripts;
    std::vector<ReceivedRequest> received;
    std::size_t accepted = 0;
    std::uint64_t body_sent = 0;

    std::future<void> accept_loop_ended;
    std::thread thread;

    explicit State(Scheme s) : scheme(s)
    {
        if (scheme == Scheme::https) use_self_signed_certificate(tls);
    }

    // Each accepted socket gets its own detached coroutine. An accept error, such as the acceptor
    // being closed, ends the loop and completes accept_loop_ended.
    awaitable<void> accept_loop()
    {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(nothrow);
            if (error) co_return;
            {
                std::lock_guard lock(mutex);
                ++accepted;
            }
            asio::co_spawn(io, connection(std::move(socket)), asio::detached);
        }
    }

    awaitable<void> connection(tcp::socket socket)
    {
        if (scheme == Scheme::http) {
            co_await serve_requests(socket);
            co_return;
        }
        asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
        // A failed TLS handshake, such as a client rejecting the untrusted certificate, quietly
        // drops the connection.
        if (auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, nothrow); error) co_return;
        co_await serve_requests(stream);
    }

    template <class Stream>
    awaitable<void> serve_requests(Stream& stream)
    {
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            // Any read error, including the client closing, ends this connection's coroutine.
            if (auto [error, _] = co_await http::async_read(stream, buffer, request, nothrow); error) co_return;
            ScriptedResponse response = record(request);
            if (!co_await answer(stream, request, response)) co_return;
        }
    }

    // Header names are stored lower-cased. Scripted answers are used in turn and the last one
    // repeats: with two answers, requests 1, 2 and 3 get answers 0, 1 and 1. A path with no script
    // gets a bare 404.
    ScriptedResponse record(const http::request<http::string_body>& request)
    {
        ReceivedRequest seen{std::string(request.method_string()), std::string(request.target()), {}};
        for (const auto& field : request) seen.headers[lower(field.name_string())] = std::string(field.value());
        std::lock_guard lock(mutex);
        received.push_back(std::move(seen));
        const auto script = scripts.find(path_of(request.target()));
        if (script == scripts.end()) return ScriptedResponse{.status = 404};
        auto& [responses, served] = script->second;
        return responses[std::min(served++, responses.size() - 1)];
    }

    // The first byte a ranged request asks for, when it may have it: a
    // `Range: bytes=N-` whose `If-Range`, if any, names the current validator.
    static std::optional<std::uint64_t> range_start(const http::request<http::string_body>& request,
                                                    const ScriptedResponse& response)
    {
        const auto range = request.find(http::field::range);
        if (!response.ranges || range == request.end()) return std::nullopt;
        std::string_view text = range->value();
        if (!text.starts_with("bytes=") || !text.ends_with("-")) return std::nullopt;
        if (const auto if_range = request.find(http::field::if_range); if_range != request.end()) {
            // An ETag wins; Last-Modified is used only when no ETag is scripted. With neither,
            // only an empty If-Range matches.
            std::string validator;
            for (const auto& [name, value] : response.headers) {
                if (lower(name) == "etag") validator = value;
            }
            for (const auto& [name, value] : response.headers) {
                if (validator.empty() && lower(name) == "last-modified") validator = value;
            }
            if (if_range->value() != validator) return std::nullopt;
        }
        // Strips "bytes=" and the trailing "-", so "bytes=100-" gives 100.
        return std::stoull(std::string(text.substr(6, text.size() - 7)));
    }

    template <class Stream>
    awaitable<bool> answer(Stream& stream, const http::request<http::string_body>& request,
                           const ScriptedResponse& response)
    {
        if (response.never_answer) {
            // A never_answer script holds the connection open without replying until the
            // io_context stops.
            asio::steady_timer forever(io, asio::steady_timer::time_point::max());
            co_await forever.async_wait(nothrow);
            co_return false;
        }
        std::uint64_t length = 0;
        for (const auto& piece : response.pieces) length += piece.size();
        const auto from = range_start(request, response);
        http::response<http::empty_body> head{static_cast<http::status>(response.status), request.version()};
        // A start at or past the body length gives 416, and no body is written.
        if (from && *from >= length) head.result(http::status::range_not_satisfiable);
        head.keep_alive(request.keep_alive());
        if (response.chunked) {
            head.chunked(true);
        } else if (response.body_file) {
            head.content_length(std::filesystem::file_size(*response.body_file));
        } else if (head.result() == http::status::range_not_satisfiable) {
            head.content_length(0);
        } else {
            // The length counts bytes from the range start onward. A 1000-byte body with
            // bytes=100- declares 900 bytes and a Content-Range of bytes 100-999/1000.
            head.content_length(length - from.value_or(0));
        }
        if (from && *from < length) {
            head.result(http::status::partial_content);
            head.set(http::field::content_range, fmt::format("bytes {}-{}/{}", *from, length - 1, length));
        }
        // Last, so that a script can misstate the length or close the connection.
        for (const auto& [name, value] : response.headers) head.set(name, value);
        http::response_serializer<http::empty_body> serializer(head);
        if (auto [error, _] = co_await http::async_write_header(stream, serializer, nothrow); error) co_return false;

        // A body_file is streamed whole, ignoring any range or drop point.
        if (response.body_file) co_return co_await write_file(stream, *response.body_file);
        if (head.result() == http::status::range_not_satisfiable) co_return head.keep_alive();
        // Bytes at and after drop_at_byte are never written; the connection is then closed
        // mid-body by returning false.
        const std::uint64_t end = std::min(length, response.drop_at_byte.value_or(length));
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < response.pieces.size(); ++i) {
            // Waits only while resumed is false, so after resume() every later answer goes
            // straight through.
            if (response.pause_before_piece == i && !resumed) {
                co_await gate.async_wait(nothrow);
            }
            std::string_view piece = response.pieces[i];
            const std::uint64_t piece_offset = offset;
            offset += piece.size();
            // Each piece is clipped to the window from the range start up to end. With pieces of 4
            // and 6 bytes and a start of 5, the first piece is skipped and 5 bytes from offset 1
            // of the second are sent.
            const std::uint64_t first = std::max(piece_offset, from.value_or(0));
            const std::uint64_t last = std::min(offset, end);
            if (first >= last) continue;
            piece = piece.substr(first - piece_offset, last - first);
            // write_size splits a piece into separate writes, each its own chunk when chunked;
            // body_sent grows after each write.
            const std::size_t step = response.write_size > 0 ? response.write_size : piece.size();
            for (std::size_t at = 0; at < piece.size(); at += step) {
                const auto part = asio::buffer(piece.substr(at, step));
                auto [error, _] = response.chunked ? co_await asio::async_write(stream, http::make_chunk(part), nothrow)
                                                   : co_await asio::async_write(stream, part, nothrow);
                if (error) co_return false;
                std::lock_guard lock(mutex);
                body_sent += part.size();
            }
        }
        if (end < length) co_return false;
        if (response.chunked) {
            if (auto [error, _] = co_await asio::async_write(stream, http::make_chunk_last(), nothrow); error) {
                co_return false;
            }
        }
        // The connection is kept for another request only if keep-alive holds.
        co_return head.keep_alive();
    }

    template <class Stream>
    awaitable<bool> write_file(Stream& stream, const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> buffer(1 << 20);
        // Reads in 1 MiB blocks; the gcount test still sends the last short block, the read that
        // hits end of file.
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
            const auto got = static_cast<std::size_t>(in.gcount());
            if (auto [error, _] = co_await asio::async_write(stream, asio::buffer(buffer.data(), got), nothrow);
                error) {
                co_return false;
            }
        }
        co_return true;
    }
};

HttpTestServer::HttpTestServer(Scheme scheme) : state_(std::make_shared<State>(scheme))
{
    // The future completes when accept_loop returns, which the destructor waits for.
    state_->accept_loop_ended = asio::co_spawn(state_->io, state_->accept_loop(), asio::use_future);
    // The thread holds its own reference to State.
    state_->thread = std::thread([state = state_] { state->io.run(); });
}

HttpTestServer::~HttpTestServer()
{
    // The pending accept has to finish before the io_context goes: Asio's
    // io_uring backend would otherwise complete it while being destroyed,
    // moving the new socket through a socket service already gone.
    asio::post(state_->io, [state = state_] { state->acceptor.close(); });
    state_->accept_loop_ended.wait();
    // stop() makes run() return even while connection coroutines are still waiting, so the join
    // completes.
    state_->io.stop();
    state_->thread.join();
}

// The port was chosen by the OS when the acceptor bound port 0.
std::uint16_t HttpTestServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string HttpTestServer::url(std::string_view path) const
{
    return fmt::format("{}://127.0.0.1:{}{}", state_->scheme == Scheme::https ? "https" : "http", port(), path);
}

// Scripting a path again replaces its answers and resets its request count to zero.
void HttpTestServer::script(std::string path, ScriptedResponse response)
{
    script_sequence(std::move(path), {std::move(response)});
}

void HttpTestServer::script_sequence(std::string path, std::vector<ScriptedResponse> responses)
{
    std::lock_guard lock(state_->mutex);
    state_->scripts[std::move(path)] = {std::move(responses), 0};
}

void HttpTestServer::resume()
{
    // Posted so that resumed and gate are touched only on the server thread.
    asio::post(state_->io, [state = state_] {
        state->resumed = true;
        state->gate.cancel();
    });
}

// Returns a copy of the requests in arrival order, across all connections.
std::vector<ReceivedRequest> HttpTestServer::requests() const
{
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::uint64_t HttpTestServer::body_bytes_sent() const
{
    std::lock_guard lock(state_->mutex);
    return state_->body_sent;
}

std::size_t HttpTestServer::connections() const
{
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

}  // namespace cv_testing
