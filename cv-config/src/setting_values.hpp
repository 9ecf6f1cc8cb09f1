#pragma once

#include "cv_common/error.hpp"
#include "cv_config/log_filter.hpp"
#include "cv_config/settings.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The forms the daemon's variables take. Each error says what the value must
// be; the caller names the variable.
namespace cv_config::setting_values {

// Decimal digits with an optional sign, within [least, most], nothing else.
cv_common::Result<std::int32_t> whole_number(std::string_view text, std::int32_t least, std::int32_t most);
// A positive whole number of milliseconds.
cv_common::Result<std::chrono::milliseconds> milliseconds(std::string_view text);
// Zero or a positive whole number of seconds.
cv_common::Result<std::chrono::seconds> seconds(std::string_view text);
// How long an idle model stays: whole seconds ("300"), or a duration of
// hours, minutes and seconds ("5m", "1h30m", "90s"), at most 68 years; a
// negative number ("-1") is for ever, which is nothing.
cv_common::Result<std::optional<std::chrono::seconds>> keep_alive(std::string_view text);
// "0" or "1".
cv_common::Result<bool> switch_value(std::string_view text);
// `auto`, `chatml` or `model`.
cv_common::Result<ChatTemplateChoice> chat_template_choice(std::string_view text);
// `drop` or `separate`.
cv_common::Result<ReasoningChoice> reasoning_choice(std::string_view text);
// Any valid UTF-8; blank text is no value.
cv_common::Result<std::optional<std::string>> utf8_text(std::string_view text);
cv_common::Result<LogFilter> log_filter(std::string_view text);
// Names or IPv4 addresses (letters, digits, '-', '.', '_') or bracketed IPv6
// addresses, separated by commas; entries are trimmed and empty ones skipped.
// Brackets are dropped, as a Host header's host is compared without them.
cv_common::Result<std::vector<std::string>> host_names(std::string_view text);
// "host:port[,host:port...]", blank for none. Hosts are names or IPv4
// addresses, since llama.cpp's RPC client resolves IPv4 only and splits the
// endpoint at its first colon.
cv_common::Result<std::vector<RpcWorker>> rpc_workers(std::string_view text);

// The value as a message may show it: quoted, with control characters and
// bytes of invalid UTF-8 escaped.
std::string quoted(std::string_view text);

}  // namespace cv_config::setting_values
