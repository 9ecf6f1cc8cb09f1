#include "chat/template_filter.hpp"

#include "cv_common/log.hpp"
#include "cv_common/random.hpp"

#include <exception>

namespace cv_llama::llama_cpp {

TemplateFilter::TemplateFilter(Emitter emit, const PreparedChat& chat, bool keep_reasoning)
    : emit_(std::move(emit)),
      stops_(chat.stops),
      parser_(chat.parser),
      keep_reasoning_(keep_reasoning),
      single_call_(chat.single_call)
{
}

cv_common::Result<bool> TemplateFilter::push(std::string_view token_text)
{
    generated_.append(token_text);
    // A stop may begin in an earlier token's text.
    if (const auto stop = find_first(generated_, stops_)) {
        generated_.resize(*stop);
        return true;
    }
    const std::size_t held = partial_stop_suffix_len(generated_, stops_);
    if (auto status = update(std::string_view(generated_).substr(0, generated_.size() - held), true); !status)
        return std::unexpected(status.error());
    second_call_ = single_call_ && message_.tool_calls.size() > 1;
    return second_call_;
}

cv_common::Result<FilteredAnswer> TemplateFilter::finish()
{
    if (second_call_) {
        // The first call is whole; the text of the second is not parsed again.
        message_.tool_calls.resize(1);
        const common_chat_msg first = message_;
        if (auto status = release(first, false); !status) return std::unexpected(status.error());
    } else if (auto status = update(generated_, false); !status) {
        return std::unexpected(status.error());
    }
    FilteredAnswer answer{message_.content, keep_reasoning_ ? message_.reasoning_content : std::string(), {}};
    for (const common_chat_tool_call& call : message_.tool_calls) {
        answer.tool_calls.push_back(ToolCall{call.id, "function", {call.name, call.arguments}});
    }
    return answer;
}

cv_common::Status TemplateFilter::update(std::string_view text, bool is_partial)
{
    common_chat_msg next;
    try {
        next = common_chat_parse(std::string(text), is_partial, parser_);
    } catch (const std::exception& error) {
        // Partial text may not parse yet; whole text that does not ends the
        // answer with what went out, said in the log: the model wrote
        // something its own format does not hold.
        if (is_partial) return {};
        cv_common::log::emit(cv_common::log::Level::warn, "cv_llama",
                             "answer does not parse in the model's format; ending it as text",
                             {cv_common::log::text("reason", error.what())});
        next = unparsed_answer(text);
    }
    if (next.empty() && is_partial) return {};
    next.set_tool_call_ids(call_ids_, [] { return "call_" + cv_common::random_hex(); });
    return release(next, is_partial);
}

common_chat_msg TemplateFilter::unparsed_answer(std::string_view text) const
{
    // What went out stays: the parser may have trimmed the text it released,
    // and a release never takes anything back. Only a plain-text answer goes
    // on, with the text after what it released.
    common_chat_msg answer = message_;
    if (!message_.tool_calls.empty() || !message_.reasoning_content.empty()) return answer;
    const std::size_t released = message_.content.empty() ? 0 : text.find(message_.content);
    if (released != std::string_view::npos) answer.content += text.substr(released + message_.content.size());
    return answer;
}

cv_common::Status TemplateFilter::release(const common_chat_msg& next, bool is_partial)
{
    std::vector<common_chat_msg_diff> diffs;
    try {
        diffs = common_chat_msg_diff::compute_diffs(message_, next);
    } catch (const std::exception& error) {
        // The parse took back something it had given; the next one may not.
        if (is_partial) return {};
        return cv_common::fail(std::string("the answer could not be parsed: ") + error.what());
    }
    message_ = next;
    AnswerPiece piece;
    for (const common_chat_msg_diff& diff : diffs) {
        piece.content += diff.content_delta;
        if (keep_reasoning_) piece.reasoning += diff.reasoning_content_delta;
        if (diff.tool_call_index == std::string::npos) continue;
        const std::size_t index = diff.tool_call_index;
        if (single_call_ && index > 0) continue;
        const std::string& arguments = diff.tool_call_delta.arguments;
        if (announced_.contains(index)) {
            if (!arguments.empty()) piece.tool_calls.push_back({index, {}, {}, arguments});
        } else if (!arguments.empty() || !is_partial) {
            // A name is whole once its arguments begin.
            const common_chat_tool_call& call = message_.tool_calls[index];
            piece.tool_calls.push_back({index, call.id, call.name, arguments});
            announced_.insert(index);
        }
    }
    if (!is_partial) {
        for (std::size_t index = 0; index < message_.tool_calls.size(); ++index) {
            const common_chat_tool_call& call = message_.tool_calls[index];
            if (announced_.contains(index) || call.name.empty()) continue;
            piece.tool_calls.push_back({index, call.id, call.name, {}});
            announced_.insert(index);
        }
    }
    if (piece.content.empty() && piece.reasoning.empty() && piece.tool_calls.empty()) return {};
    return emit_(piece);
}

}  // namespace cv_llama::llama_cpp
