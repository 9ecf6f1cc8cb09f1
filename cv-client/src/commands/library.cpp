/*
 * Implements the model library commands as requests to the daemon's /v1/model-library routes and
 * to /v1/status. Commands that change a model post to a per-model route built by model_route, then
 * print the model record the daemon returns through print_changed. The list, loaded, show and
 * status commands turn the answer's fields into aligned tables or labelled lines, with missing
 * numbers read as zero. The raw JSON output of list has DEL and the C1 controls escaped.
 */
#include "cv_client/commands.hpp"
#include "cv_client/display.hpp"

#include "cv_common/json_writer.hpp"
#include "cv_common/time_text.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace cv_client {

namespace {

using cv_common::json::Kind;
using cv_common::json::Value;

// The model path of the library routes, its id percent-encoded.
std::string model_route(std::string_view id, std::string_view action)
{
    // Encoding with pchars keeps an id that holds '/' or '?' inside one path segment; e.g. the id
    // "a/b" becomes "a%2Fb".
    return fmt::format("/v1/model-library/{}/{}", boost::urls::encode(id, boost::urls::pchars), action);
}

std::string described(const Value& model)
{
    // Shows the id, the name and the size, with a missing size counted as zero.
    return fmt::format("{} ({}, {})", shown_member(model, "id"), shown_member(model, "name"),
                       human_size(unsigned_member(model, "size_bytes").value_or(0)));
}

cv_common::Status print_changed(cv_common::Result<Answer> answer, std::string_view what)
{
    // The daemon answers with the changed model's record, which is printed after `what`.
    auto model = json_answer(std::move(answer));
    if (!model) return std::unexpected(model.error());
    fmt::print("{} {}\n", what, described(*model));
    return {};
}

// The daemon's own record for scripts, the same JSON value, with DEL and the
// C1 controls written as escapes: JSON lets them stand raw in strings (the
// C0 controls it does not), and a terminal would act on them.
std::string escaped_controls(std::string_view json)
{
    std::string out;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto byte = static_cast<unsigned char>(json[i]);
        const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
        if (byte == 0x7F) {
            out += "\\u007f";
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += fmt::format("\\u{:04x}", next);
            ++i;
        } else {
            out += json[i];
        }
    }
    return out;
}

std::string library_table(const Value& library)
{
    const std::string default_id = string_member(library, "default_model_id");
    const auto now = cv_common::unix_seconds_now();
    std::vector<std::vector<std::string>> rows{{"ID", "NAME", "SIZE", "DEFAULT", "ADDED"}};
    if (const Value* data = member(library, "data")) {
        for (const Value& model : data->items) {
            // An unreadable created_at shows as "?" instead of an age.
            const auto created = parse_timestamp(string_member(model, "created_at"));
            rows.push_back({shown_member(model, "id"), shown_member(model, "name"),
                            human_size(unsigned_member(model, "size_bytes").value_or(0)),
                            string_member(model, "id") == default_id ? "*" : "",
                            created ? human_age(std::chrono::seconds(now - *created)) : "?"});
        }
    }
    // A table with only its header row means the library is empty.
    if (rows.size() == 1) return "no models in the library; add one with `corvane pull URL` or `corvane import PATH`\n";
    return aligned_table(rows);
}

}  // namespace

cv_common::Status list_models(DaemonClient& client, bool as_json)
{
    auto answer = client.get("/v1/model-library");
    auto library = json_answer(answer);
    if (!library) return std::unexpected(library.error());
    // JSON output prints the daemon's body as received, not the parsed value, so fields the table
    // leaves out are kept.
    fmt::print("{}", as_json ? escaped_controls(answer->body) + '\n' : library_table(*library));
    return {};
}

cv_common::Status import_model(DaemonClient& client, const std::string& path, const AddOptions& options)
{
    cv_common::json::Writer body;
    // The daemon reads the path from its own working folder: send it whole.
    std::error_code ignored;
    // If absolute fails, it reports only through the error code, and the path is then sent as
    // given.
    const auto whole = std::filesystem::absolute(path, ignored);
    body.begin_object()
        .key("path")
        .string(whole.empty() ? path : whole.string())
        .key("name")
        .optional_string(options.name);
    body.key("set_default").boolean(options.set_default).end_object();
    // The daemon answers once the whole file is copied, and says nothing while it copies.
    return print_changed(client.post("/v1/model-library/import", body.take(), std::chrono::hours(1)), "imported");
}

cv_common::Status rename_model(DaemonClient& client, const std::string& id, const std::string& name)
{
    cv_common::json::Writer body;
    body.begin_object().key("name").string(name).end_object();
    return print_changed(client.post(model_route(id, "rename"), body.take()), "renamed");
}

cv_common::Status set_default_model(DaemonClient& client, const std::string& id)
{
    return print_changed(client.post(model_route(id, "default"), std::nullopt), "default is now");
}

cv_common::Status remove_model(DaemonClient& client, const std::string& id, bool keep_file)
{
    cv_common::json::Writer body;
    // delete_file is the inverse of keep_file.
    body.begin_object().key("delete_file").boolean(!keep_file).end_object();
    return print_changed(client.post(model_route(id, "remove"), body.take()),
                         keep_file ? "removed (file kept)" : "removed");
}

cv_common::Status list_loaded(DaemonClient& client)
{
    auto loaded = json_answer(client.get("/v1/model-library/loaded"));
    if (!loaded) return std::unexpected(loaded.error());
    const auto now = cv_common::unix_seconds_now();
    std::vector<std::vector<std::string>> rows{{"ID", "NAME", "SIZE", "BUSY", "UNLOADS"}};
    if (const Value* data = member(*loaded, "data")) {
        for (const Value& model : data->items) {
            const std::uint64_t busy = unsigned_member(model, "sequences_busy").value_or(0);
            const auto until = unsigned_member(model, "unloads_at");
            // Without unloads_at, a busy model unloads when idle, and an idle one is shown as the
            // served default that stays loaded. With it, the time left is shown, clamped at zero
            // once passed; e.g. unloads_at 1000 with now at 1090 shows zero.
            std::string unloads = busy > 0 ? "when idle" : "never (served default)";
            if (until) unloads = "in " + clock_text(std::chrono::seconds(std::max<std::int64_t>(0, *until - now)));
            rows.push_back({shown_member(model, "id"), shown_member(model, "name"),
                            human_size(unsigned_member(model, "size_bytes").value_or(0)), std::to_string(busy),
                            unloads});
        }
    }
    fmt::print("{}", rows.size() == 1 ? std::string("no models in memory\n") : aligned_table(rows));
    return {};
}

cv_common::Status load_model(DaemonClient& client, const std::string& id)
{
    // A large model takes a while to read, and the daemon says nothing meanwhile.
    return print_changed(client.post(model_route(id, "load"), std::nullopt, std::chrono::hours(1)), "loaded");
}

cv_common::Status show_model(DaemonClient& client, const std::string& id)
{
    auto model = json_answer(client.get(model_route(id, "details")));
    if (!model) return std::unexpected(model.error());
    const Value empty;
    const Value* details = member(*model, "details");
    // A missing details object is read as an empty value, so each field lookup below finds
    // nothing.
    const Value& about = details ? *details : empty;
    const Value* chat_template = member(about, "chat_template");
    // E.g. 7,240,000,000 prints 7.2B and 494,000,000 prints 494.0M; a missing count prints 0.0M.
    const double parameters = static_cast<double>(unsigned_member(about, "parameters").value_or(0));
    fmt::print("model          {}\n", described(*model));
    fmt::print("architecture   {}\n", shown_member(about, "architecture"));
    fmt::print("parameters     {}\n",
               parameters >= 1e9 ? fmt::format("{:.1f}B", parameters / 1e9) : fmt::format("{:.1f}M", parameters / 1e6));
    fmt::print("quantization   {}\n", shown_member(about, "quantization"));
    fmt::print("context        {}\n", unsigned_member(about, "context_length").value_or(0));
    // The template is reported as present only when the member is there and its boolean is true.
    fmt::print("chat template  {}\n", chat_template && chat_template->boolean ? "yes" : "no");
    return {};
}

cv_common::Status unload_model(DaemonClient& client, const std::string& id)
{
    return print_changed(client.post(model_route(id, "unload"), std::nullopt), "unloaded");
}

cv_common::Status show_status(DaemonClient& client)
{
    auto status = json_answer(client.get("/v1/status"));
    if (!status) return std::unexpected(status.error());
    const Value empty;
    const Value* runtime = member(*status, "runtime");
    const Value* model = member(*status, "active_model");
    const Value* ready = runtime ? member(*runtime, "ready") : nullptr;
    const Value* started = member(*status, "started_at");
    // started_at is taken as Unix seconds parsed from the number's text, and only when it is a
    // number.
    const auto since = started && started->kind == Kind::number ? std::strtoll(started->text.c_str(), nullptr, 10) : 0;
    fmt::print("daemon   {} ({}, version {})\n", client.base_url(), shown_member(*status, "status"),
               shown_member(*status, "version"));
    fmt::print("model    {} ({})\n", shown_member(model ? *model : empty, "id"),
               shown_member(model ? *model : empty, "status"));
    fmt::print("runtime  {} on {}, {}\n", shown_member(runtime ? *runtime : empty, "runtime"),
               shown_member(runtime ? *runtime : empty, "backend"), ready && ready->boolean ? "ready" : "not ready");
    fmt::print("started  {}\n", human_age(std::chrono::seconds(cv_common::unix_seconds_now() - since)));
    return {};
}

}  // namespace cv_client
