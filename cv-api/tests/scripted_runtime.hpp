#pragma once

#include "cv_common/channel.hpp"
#include "cv_llama/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace cv_api::testing {

// A one-way signal between threads: set once, waited for by any number.
class Signal {
public:
    void set()
    {
        std::lock_guard lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// What a scripted runtime answers to every request.
struct Script {
    std::vector<std::string> pieces = {};
    // The error that follows the pieces, and its code.
    std::optional<std::string> failure = {};
    std::string failure_code = {};
    // After the pieces, a stream stays silent until its reader goes away.
    bool silent = false;
    // Whole answers wait until released, or until their caller cancels them.
    bool held = false;
    // After the pieces, a stream repeats its last piece without end.
    bool endless = false;
    // The model's queue of waiting generations is full.
    bool queue_full = false;
    // The token counts of every answer.
    cv_llama::Usage usage = {};
    cv_llama::FinishReason finish_reason = cv_llama::FinishReason::stop;
    // The vector every input is embedded as, and the tokens each input counts.
    std::vector<float> embedding = {0.6f, 0.8f};
    std::uint32_t tokens_per_input = 3;
    // Calls that follow the text: streamed as a piece naming each call, then
    // one with its arguments.
    std::vector<cv_llama::ToolCall> tool_calls = {};
};

// A runtime that plays its script instead of generating, and records what it
// was asked.
class ScriptedRuntime final : public cv_llama::LlamaRuntime {
public:
    explicit ScriptedRuntime(Script script) : script_(std::move(script)) {}

    cv_llama::RuntimeInfo info() const override { return {"llama.cpp", "local-gguf", std::nullopt, "metal", true}; }
    std::size_t generations_waiting() const override { return 0; }
    bool queue_full() const override { return script_.queue_full; }

    boost::asio::awaitable<cv_common::Result<cv_llama::Answer>> complete(cv_llama::ChatCompletionRequest request,
                                                                         cv_llama::GenerationObserver observer) override
    {
        record(std::move(request));
        using End = cv_llama::GenerationReport::End;
        if (script_.held) {
            // Like a generation, a held answer stops when its caller cancels it.
            entered.set();
            bool released = true;
            try {
                co_await hold_.receive();
            } catch (const boost::system::system_error&) {
                released = false;
            }
            if (!released) {
                report(observer, End::cancelled);
                cancelled.set();
                co_return cv_common::fail("cancelled");
            }
        }
        if (script_.failure) {
            report(observer, End::failed);
            co_return cv_common::fail(runtime_error(script_));
        }
        std::string whole;
        for (const auto& piece : script_.pieces) whole += piece;
        report(observer, end_of(script_.finish_reason));
        co_return cv_llama::Answer{std::move(whole), script_.usage, script_.finish_reason, {}, script_.tool_calls};
    }

    boost::asio::awaitable<std::unique_ptr<cv_llama::PieceStream>> stream(
        cv_llama::ChatCompletionRequest request, cv_llama::GenerationObserver observer) override
    {
        record(std::move(request));
        co_return std::make_unique<Pieces>(*this, std::move(observer));
    }

    boost::asio::awaitable<cv_common::Result<cv_llama::Embeddings>> embed(
        std::vector<cv_llama::EmbeddingInput> inputs) override
    {
        if (script_.failure) co_return cv_common::fail(runtime_error(script_));
        cv_llama::Embeddings embeddings;
        for (std::size_t i = 0; i < inputs.size(); ++i) embeddings.vectors.push_back(script_.embedding);
        embeddings.prompt_tokens = static_cast<std::uint32_t>(inputs.size()) * script_.tokens_per_input;
        embedded_inputs_ = std::move(inputs);
        co_return embeddings;
    }

    // What the last embedding request held.
    const std::vector<cv_llama::EmbeddingInput>& embedded_inputs() const { return embedded_inputs_; }

    // Lets held answers finish; safe from any thread.
    void release() { hold_.close(); }

    std::vector<cv_llama::ChatCompletionRequest> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    Signal entered;         // a held answer has begun
    Signal cancelled;       // a held answer was cancelled by its caller
    Signal stream_dropped;  // a reader let go of its stream

private:
    class Pieces final : public cv_llama::PieceStream {
    public:
        Pieces(ScriptedRuntime& runtime, cv_llama::GenerationObserver observer)
            : runtime_(runtime), observer_(std::move(observer))
        {
        }
        ~Pieces() override
        {
            if (observer_) runtime_.report(observer_, cv_llama::GenerationReport::End::cancelled);
            runtime_.stream_dropped.set();
        }
        cv_llama::Usage usage() const override { return runtime_.script_.usage; }
        cv_llama::FinishReason finish_reason() const override { return runtime_.script_.finish_reason; }

        boost::asio::awaitable<std::optional<cv_llama::StreamItem>> next() override
        {
            const Script& script = runtime_.script_;
            if (next_ < script.pieces.size())
                co_return cv_llama::StreamItem(cv_llama::AnswerPiece{script.pieces[next_++]});
            if (script.endless) co_return cv_llama::StreamItem(cv_llama::AnswerPiece{script.pieces.back()});
            if (const std::size_t call = next_call_piece_ / 2; call < script.tool_calls.size()) {
                const cv_llama::ToolCall& tool_call = script.tool_calls[call];
                const bool header = next_call_piece_++ % 2 == 0;
                cv_llama::ToolCallPiece piece{call, {}, {}, {}};
                if (header) {
                    piece.id = tool_call.id;
                    piece.name = tool_call.function.name;
                } else {
                    piece.arguments = tool_call.function.arguments;
                }
                co_return cv_llama::StreamItem(cv_llama::AnswerPiece{{}, {}, {piece}});
            }
            if (script.failure && !failed_) {
                failed_ = true;
                ended(cv_llama::GenerationReport::End::failed);
                co_return cv_llama::StreamItem(cv_common::fail(runtime_error(script)));
            }
            if (script.silent) {
                // Waits until cancelled, as a generation that releases nothing.
                boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                                boost::asio::steady_timer::time_point::max());
                co_await never.async_wait(boost::asio::use_awaitable);
            }
            ended(end_of(script.finish_reason));
            co_return std::nullopt;
        }

    private:
        // A generation is reported once, as it ends.
        void ended(cv_llama::GenerationReport::End end)
        {
            if (observer_) runtime_.report(std::exchange(observer_, nullptr), end);
        }

        ScriptedRuntime& runtime_;
        cv_llama::GenerationObserver observer_;
        std::size_t next_ = 0;
        std::size_t next_call_piece_ = 0;
        bool failed_ = false;
    };

    static cv_llama::GenerationReport::End end_of(cv_llama::FinishReason reason)
    {
        using End = cv_llama::GenerationReport::End;
        return reason == cv_llama::FinishReason::length ? End::length : End::stop;
    }

    // Every scripted generation draws its first token at once and takes no time.
    void report(const cv_llama::GenerationObserver& observer, cv_llama::GenerationReport::End end) const
    {
        if (!observer) return;
        observer({.end = end, .usage = script_.usage, .first_token_at = std::chrono::steady_clock::now()});
    }

    static cv_common::Error runtime_error(const Script& script)
    {
        return cv_common::Error(*script.failure).with_code(script.failure_code);
    }

    void record(cv_llama::ChatCompletionRequest request)
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }

    Script script_;
    cv_common::Channel<std::monostate> hold_;  // closed by release()
    mutable std::mutex mutex_;
    std::vector<cv_llama::ChatCompletionRequest> requests_;
    std::vector<cv_llama::EmbeddingInput> embedded_inputs_;
};

}  // namespace cv_api::testing
