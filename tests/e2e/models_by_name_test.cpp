// The real corvane-daemon with a library of generated models that differ by
// seed: a request's `model` picks the model that answers, loaded on demand,
// within CV_LLAMA_MAX_MODELS, refused when it cannot fit or cannot load.
#include "daemon_test.hpp"

#include "cv_models/registry.hpp"
#include "cv_testing/poll.hpp"
#include "cv_testing/test_model.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>

namespace {

namespace fs = std::filesystem;
namespace json = cv_common::json;
using cv_testing::Daemon;
using cv_testing::HttpRequest;
using cv_testing::HttpResponse;
using e2e::json_post;
using e2e::member;

// temperature 0 keeps answers repeatable, so each can be compared with the reference answer from a
// daemon serving that model alone. fmt writes the bool as true or false, which is valid JSON.
HttpRequest chat_naming(std::string_view model, bool stream = false)
{
    return json_post("/v1/chat/completions", fmt::format(R"({{"model":"{}","temperature":0,"max_tokens":8,"stream":{},)"
                                                         R"("messages":[{{"role":"user","content":"Say hello"}}]}})",
                                                         model, stream));
}

// The answer's text, or the whole body when it is no answer.
std::string answer_text(const HttpResponse& response)
{
    const auto answer = json::parse(response.body);
    // A refusal or an unparsable body comes back as "status body", so a failed comparison shows
    // what was answered.
    if (response.status != 200 || !answer) return fmt::format("{} {}", response.status, response.body);
    // Throws when the answer lacks choices[0].
    return member(member(member(*answer, "choices").items.at(0), "message"), "content").text;
}

// Three models that differ only by seed, and what each answers when a daemon
// serves it alone: the references every daemon below is held to.
struct Models {
    // Holds the three generated files for as long as the Models object lives.
    cv_testing::TemporaryDir dir;
    std::map<std::string, fs::path> files;
    // Model name to the text its own single-model daemon answered to chat_naming(name).
    std::map<std::string, std::string> alone;

    // For each name and seed, writes a model file, starts a daemon serving only that file, and
    // records its answer. Any failure throws, so no test runs against half-built references.
    Models()
    {
        for (const auto& [name, seed] : {std::pair{"main", 1}, {"alpha", 2}, {"beta", 3}}) {
            cv_testing::TestModelOptions options;
            options.output = dir.path() / (std::string(name) + ".gguf");
            options.seed = seed;
            options.own_output = true;
            if (auto written = cv_testing::write_test_model(options); !written) throw std::runtime_error("model");
            files[name] = options.output;
            cv_testing::DaemonHome home;
            Daemon daemon(home, {"--model", options.output.string(), "--port", "0"});
            // The exception message is the daemon's error output.
            if (!daemon.wait_until_listening()) throw std::runtime_error(daemon.err());
            alone[name] = answer_text(cv_testing::http_request(daemon.port(), chat_naming(name)));
        }
    }
};

// The static local is built on the first call and shared by every test in the program, so the
// three models and their reference daemons are made only once.
const Models& models()
{
    static const Models shared;
    return shared;
}

// A library of the three models, main the default; the daemon is given no
// model of its own.
class ModelsByName : public e2e::DaemonTest {
protected:
    // Imports the three shared files into this test's library before any daemon starts, and keeps
    // each registry id under its name.
    ModelsByName()
    {
        cv_models::ModelRegistry library(home_.models_dir());
        for (const auto* name : {"main", "alpha", "beta"}) {
            auto imported = library.import_model(models().files.at(name), std::string(name), false);
            if (!imported) throw std::runtime_error(imported.error().message());
            ids_[name] = imported->id;
        }
    }

    // Hides DaemonTest::start so that the daemon gets no model of its own and serves only from the
    // library.
    [[nodiscard]] ::testing::AssertionResult start(cv_testing::EnvironmentChanges env = {})
    {
        return DaemonTest::start({.env = std::move(env), .with_model = false});
    }

    std::string ask(std::string_view model) { return answer_text(send(chat_naming(model))); }

    // The identifiers of the loaded models, most recently used first.
    std::vector<std::string> loaded()
    {
        const auto list = json::parse(send({.target = "/v1/model-library/loaded"}).body);
        std::vector<std::string> ids;
        // Assumes the body parses; a non-JSON answer dereferences an empty result.
        for (const auto& model : member(*list, "data").items) ids.push_back(member(model, "id").text);
        return ids;
    }

    // Adds an entry whose file is a copy of alpha's, then changed by `spoil`.
    std::string add_spoiled(std::string_view name, const std::function<void(const fs::path&)>& spoil)
    {
        cv_models::ModelRegistry library(home_.models_dir());
        auto imported = library.import_model(models().files.at("alpha"), std::string(name), false);
        if (!imported) throw std::runtime_error(imported.error().message());
        // Changes the library's copy at imported->path; alpha's shared file and the reference
        // answers stay as they were.
        spoil(imported->path);
        return imported->id;
    }

    // Model name ("main", "alpha", "beta") to its registry id.
    std::map<std::string, std::string> ids_;
};

TEST_F(ModelsByName, EachRequestIsAnsweredByTheModelItNames)
{
    ASSERT_TRUE(start());
    const auto& alone = models().alone;
    // The seeds make different models.
    ASSERT_NE(alone.at("alpha"), alone.at("beta"));
    ASSERT_NE(alone.at("alpha"), alone.at("main"));
    ASSERT_NE(alone.at("beta"), alone.at("main"));
    EXPECT_EQ(ask("alpha"), alone.at("alpha"));
    EXPECT_EQ(ask(ids_["beta"]), alone.at("beta"));
    EXPECT_EQ(ask("BETA"), alone.at("beta"));    // a name in other case
    EXPECT_EQ(ask("llama3"), alone.at("main"));  // no library model: the served default

    // A streamed answer from a model that must load first.
    cv_testing::EventStream stream(port_, chat_naming("alpha", true));
    std::string streamed;
    for (const auto& event : stream.rest()) {
        // ":" is a comment event that carries no data, and [DONE] ends the stream; neither is
        // JSON.
        if (event == ":" || event == "data: [DONE]") continue;
        // substr(6) drops the six characters of "data: ".
        const auto chunk = json::parse(std::string_view(event).substr(6));
        ASSERT_TRUE(chunk) << event;
        EXPECT_EQ(member(*chunk, "model").text, "alpha");
        const auto& choices = member(*chunk, "choices").items;
        // A chunk with an empty choices array adds no text.
        if (!choices.empty()) streamed += member(member(choices[0], "delta"), "content").text;
    }
    EXPECT_EQ(streamed, alone.at("alpha"));

    // The served default first, in the single-model shape, then the others.
    const auto listed = json::parse(send({.target = "/v1/models"}).body);
    const auto& data = member(*listed, "data").items;
    // Three entries, one for each library model.
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(member(data[0], "id").text, ids_["main"]);
    EXPECT_EQ(member(data[0], "status").text, "valid");
}

TEST_F(ModelsByName, AlternatingModelsStayWithinTheLimitAndSimultaneousRequestsShareOneLoad)
{
    ASSERT_TRUE(start({{"CV_LLAMA_MAX_MODELS", "2"}}));
    const auto& alone = models().alone;
    // With two slots, each of these six steps that names an unloaded model must first evict one.
    for (const auto* name : {"alpha", "beta", "main", "alpha", "main", "beta"}) {
        EXPECT_EQ(ask(name), alone.at(name)) << name;
        EXPECT_LE(loaded().size(), 2u);
    }
    // beta was asked last, so it heads the list, most recently used first.
    EXPECT_EQ(loaded().front(), ids_["beta"]);
    EXPECT_NE(send({.target = "/metrics"}).body.find("\ncorvane_models_loaded 2\n"), std::string::npos);

    ASSERT_EQ(send(json_post("/v1/model-library/" + ids_["alpha"] + "/load")).status, 200u);
    ASSERT_EQ(send(json_post("/v1/model-library/" + ids_["alpha"] + "/unload")).status, 200u);
    EXPECT_NE(send({.target = "/metrics"}).body.find("\ncorvane_models_loaded 1\n"), std::string::npos);
    // A second unload finds nothing loaded and answers 404.
    EXPECT_EQ(send(json_post("/v1/model-library/" + ids_["alpha"] + "/unload")).status, 404u);
    const std::string loading = "loading model model=\"" + ids_["alpha"] + "\"";
    const std::size_t loads_before = log_count(loading);
    std::vector<std::future<std::string>> asking;
    // Three asks at once for an unloaded model; the log must show exactly one more "loading model"
    // line for alpha, so the asks share one load.
    for (int i = 0; i < 3; ++i) asking.push_back(std::async(std::launch::async, [this] { return ask("alpha"); }));
    for (auto& answer : asking) EXPECT_EQ(answer.get(), alone.at("alpha"));
    EXPECT_EQ(log_count(loading), loads_before + 1) << home_.log_text();
}

TEST_F(ModelsByName, AModelThatCannotFitOrCannotLoadIsRefusedAndTheOthersServeOn)
{
    // Sparse: a terabyte on paper, a few megabytes on disk.
    const std::string huge = add_spoiled("huge", [](const fs::path& file) { fs::resize_file(file, 1ull << 40); });
    const std::string broken = add_spoiled("broken", [](const fs::path& file) {
        // Leaves only a short text in place of the model data, so loading starts and fails with
        // 500 model_load_failed.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << "GGUF but nothing after it";
    });
    ASSERT_TRUE(start());

    const HttpResponse too_large = send(chat_naming("huge"));
    EXPECT_EQ(too_large.status, 503u) << too_large.body;
    EXPECT_NE(too_large.body.find("file 1024.0 GiB"), std::string::npos) << too_large.body;
    EXPECT_NE(too_large.body.find("available"), std::string::npos) << too_large.body;
    EXPECT_EQ(log_count("loading model model=\"" + huge + "\""), 0u);

    const HttpResponse failed = send(chat_naming("broken"));
    EXPECT_EQ(failed.status, 500u) << failed.body;
    EXPECT_NE(failed.body.find("failed to load GGUF model: "), std::string::npos) << failed.body;
    EXPECT_NE(failed.body.find("model_load_failed"), std::string::npos) << failed.body;

    // After both refusals, the other models still answer as they do alone.
    EXPECT_EQ(ask("beta"), models().alone.at("beta"));
    EXPECT_EQ(ask("main"), models().alone.at("main"));
}

TEST_F(ModelsByName, ANewDefaultAnswersFromTheNextRequestOn)
{
    ASSERT_TRUE(start());
    ASSERT_EQ(send(json_post("/v1/model-library/" + ids_["beta"] + "/default")).status, 200u);
    // Any name that is not in the library now goes to beta.
    EXPECT_EQ(ask("whatever"), models().alone.at("beta"));
    const auto status = json::parse(send({.target = "/v1/status"}).body);
    EXPECT_EQ(member(member(*status, "active_model"), "id").text, ids_["beta"]);
    EXPECT_EQ(member(member(*status, "runtime"), "model_id").text, ids_["beta"]);
    const auto listed = json::parse(send({.target = "/v1/models"}).body);
    EXPECT_EQ(member(member(*listed, "data").items.at(0), "id").text, ids_["beta"]);
}

TEST_F(ModelsByName, AnIdleModelIsUnloadedAfterItsKeepAliveButTheDefaultStays)
{
    // alpha is unloaded after one idle second, but main, the default, stays loaded.
    ASSERT_TRUE(start({{"CV_LLAMA_KEEP_ALIVE", "1s"}}));
    EXPECT_EQ(ask("alpha"), models().alone.at("alpha"));
    EXPECT_TRUE(cv_testing::poll_until([&] { return loaded() == std::vector<std::string>{ids_["main"]}; }))
        << home_.log_text();

    // For ever: listed with no time to go.
    ASSERT_TRUE(start({{"CV_LLAMA_KEEP_ALIVE", "-1"}}));
    EXPECT_EQ(ask("alpha"), models().alone.at("alpha"));
    const auto list = json::parse(send({.target = "/v1/model-library/loaded"}).body);
    const auto& alpha = member(*list, "data").items.at(0);
    EXPECT_EQ(member(alpha, "id").text, ids_["alpha"]);
    EXPECT_EQ(member(alpha, "unloads_at").kind, json::Kind::null);
}

// What the library holds now answers: a rename shows at once, a removed
// model goes once its running answers end, and a file changed on disk is
// loaded anew, or refused when it no longer loads, never read through a
// mapping of what it was.
TEST_F(ModelsByName, ANameAlwaysMeansTheFileTheLibraryHoldsNow)
{
    ASSERT_TRUE(start());
    const auto& alone = models().alone;
    // The name the loaded list gives for `id`, or "(not loaded)" when that id is not in the list.
    auto loaded_name = [&](const std::string& id) {
        const auto list = json::parse(send({.target = "/v1/model-library/loaded"}).body);
        for (const auto& model : member(*list, "data").items) {
            if (member(model, "id").text == id) return member(model, "name").text;
        }
        return std::string("(not loaded)");
    };

    EXPECT_EQ(ask("alpha"), alone.at("alpha"));
    ASSERT_EQ(send(json_post("/v1/model-library/" + ids_["alpha"] + "/rename", R"({"name":"gamma"})")).status, 200u);
    EXPECT_EQ(loaded_name(ids_["alpha"]), "gamma");

    // Removed while it streams: the answer ends whole, then the model goes.
    cv_testing::EventStream stream(
        port_, json_post("/v1/chat/completions", R"({"model":"gamma","stream":true,"max_tokens":400,)"
                                                 R"("messages":[{"role":"user","content":"Say hello"}]})"));
    // The first event shows the generation is running before the model is removed.
    ASSERT_TRUE(stream.next());
    const HttpResponse removed = send(json_post("/v1/model-library/" + ids_["alpha"] + "/remove", "{}"));
    ASSERT_EQ(removed.status, 200u) << removed.body;
    const auto rest = stream.rest();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), "data: [DONE]");
    // The removal must not turn the running answer into an error event.
    for (const auto& event : rest) EXPECT_EQ(event.find("\"error\""), std::string::npos) << event;
    EXPECT_TRUE(cv_testing::poll_until([&] { return loaded_name(ids_["alpha"]) == "(not loaded)"; }));

    // Another file imported under the freed name answers by that name.
    const HttpResponse imported =
        send(json_post("/v1/model-library/import",
                       fmt::format(R"({{"path":"{}","name":"alpha"}})", models().files.at("beta").string())));
    ASSERT_EQ(imported.status, 200u) << imported.body;
    EXPECT_EQ(ask("alpha"), alone.at("beta"));

    // main's file written over by alpha's, then cut short, while main is loaded.
    const auto held = cv_models::ModelRegistry(home_.models_dir()).list()->data;
    const auto main_file = std::ranges::find(held, ids_["main"], &cv_models::ManagedModel::id)->path;
    EXPECT_EQ(ask("main"), alone.at("main"));
    // The file under main's entry now holds alpha's model. The next ask must be answered by alpha,
    // proving the file was read again and not through what was loaded before.
    fs::copy_file(models().files.at("alpha"), main_file, fs::copy_options::overwrite_existing);
    EXPECT_EQ(ask("main"), alone.at("alpha"));
    // Cut to 4096 bytes, the file no longer loads, so main is refused with 500.
    fs::resize_file(main_file, 4096);
    const HttpResponse cut_short = send(chat_naming("main"));
    EXPECT_EQ(cut_short.status, 500u) << cut_short.body;
    EXPECT_NE(cut_short.body.find("model_load_failed"), std::string::npos) << cut_short.body;
    // A failed reload leaves the other models and /health working.
    EXPECT_EQ(ask("beta"), alone.at("beta"));
    EXPECT_EQ(send({.target = "/health"}).status, 200u);
}

TEST_F(ModelsByName, WithLoadOnDemandOffTheServedModelAnswersEverything)
{
    // With loading on demand off, every name is answered by the model served at start.
    ASSERT_TRUE(start({{"CV_LLAMA_LOAD_ON_DEMAND", "0"}}));
    EXPECT_EQ(ask("alpha"), models().alone.at("main"));
    const auto listed = json::parse(send({.target = "/v1/models"}).body);
    ASSERT_EQ(member(*listed, "data").items.size(), 1u);
    // 400: a library model cannot be loaded by hand in this mode.
    EXPECT_EQ(send(json_post("/v1/model-library/" + ids_["alpha"] + "/load")).status, 400u);
    ASSERT_EQ(send(json_post("/v1/model-library/" + ids_["beta"] + "/default")).status, 200u);
    // The default can still be changed, but it takes effect only at the next start.
    EXPECT_EQ(ask("whatever"), models().alone.at("main"));  // until the next start
}

}  // namespace

namespace {

// One vector for each item of data, each value read with std::stod. A body that does not parse
// gives an empty list, and an answer with no data member throws.
std::vector<std::vector<double>> vectors_of(const HttpResponse& response)
{
    std::vector<std::vector<double>> vectors;
    const auto answer = json::parse(response.body);
    if (!answer) return vectors;
    for (const auto& item : member(*answer, "data").items) {
        auto& vector = vectors.emplace_back();
        for (const auto& value : member(item, "embedding").items) vector.push_back(std::stod(value.text));
    }
    return vectors;
}

// `input` is spliced as raw JSON, either a quoted string or an array, and `extra` adds further
// members.
HttpRequest embed(std::string_view model, std::string_view input, std::string_view extra = "")
{
    return json_post("/v1/embeddings", fmt::format(R"({{"model":"{}","input":{}{}}})", model, input, extra));
}

TEST_F(ModelsByName, EmbeddingsAreUnitVectorsOfTheNamedModelInInputOrder)
{
    // A 512-token context makes the 600-word input below too long.
    ASSERT_TRUE(start({{"CV_LLAMA_CONTEXT", "512"}, {"CV_LLAMA_PARALLEL", "1"}}));
    const auto one = vectors_of(send(embed("alpha", R"("a cat on a mat")")));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].size(), 64u);  // the tiny model's embedding length
    // The squares summing to 1 within 1e-4 show the vector has unit length.
    double squares = 0;
    for (const double value : one[0]) squares += value * value;
    EXPECT_NEAR(squares, 1.0, 1e-4);
    // The same input to the same model gives an identical vector.
    EXPECT_EQ(vectors_of(send(embed("alpha", R"("a cat on a mat")"))), one);

    const HttpResponse three = send(embed("alpha", R"(["the sun", "a cat on a mat", "rain"])"));
    ASSERT_EQ(three.status, 200u) << three.body;
    const auto vectors = vectors_of(three);
    ASSERT_EQ(vectors.size(), 3u);
    // Each of the indexes 0 to 2 must appear in the body.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(three.body.find(fmt::format(R"("index":{})", i)), std::string::npos);
    // Alone or batched with others, an input gives the same vector (up to
    // the order of the sums).
    const std::vector<std::vector<double>> alone = {vectors_of(send(embed("alpha", R"("the sun")"))).at(0), one[0],
                                                    vectors_of(send(embed("alpha", R"("rain")"))).at(0)};
    for (std::size_t v = 0; v < 3; ++v) {
        // Within 1e-5, batching changes only the order in which sums are taken.
        for (std::size_t i = 0; i < 64; ++i) EXPECT_NEAR(vectors[v][i], alone[v][i], 1e-5) << v;
    }
    EXPECT_NE(vectors_of(send(embed("beta", R"("a cat on a mat")"))), one);

    const HttpResponse encoded = send(embed("alpha", R"("rain")", R"(,"encoding_format":"base64")"));
    const auto answer = json::parse(encoded.body);
    ASSERT_TRUE(answer) << encoded.body;
    // 64 floats of 4 bytes each are 256 bytes; base64 writes each group of 3 bytes as 4
    // characters, so ceil(256 / 3) = 86 groups give 344 characters.
    EXPECT_EQ(member(member(*answer, "data").items.at(0), "embedding").text.size(), 344u);  // 256 bytes

    std::string long_text;
    // Builds 600 repetitions of " word", more tokens than the 512 context holds.
    for (int i = 0; i < 600; ++i) long_text += " word";
    const struct {
        HttpRequest request;
        std::string code;
    } refused[] = {
        {embed("alpha", "\"" + long_text + "\""), "context_length_exceeded"},
        {embed("alpha", R"("rain")", R"(,"dimensions":32)"), "invalid_request"},
        {embed("alpha", R"([])"), "invalid_request"},
        {embed("alpha", R"("rain")", R"(,"encoding_format":"hex")"), "invalid_request"},
    };
    // Each request must be refused with 400 and carry its error code: an input that is too long,
    // dimensions 32, an empty input array, and an unknown encoding.
    for (const auto& [request, code] : refused) {
        const HttpResponse response = send(request);
        EXPECT_EQ(response.status, 400u) << *request.body << response.body;
        EXPECT_NE(response.body.find(code), std::string::npos) << response.body;
    }
}

}  // namespace
