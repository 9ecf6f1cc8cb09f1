// cv-make-test-model: writes a qwen2 GGUF with seeded random weights and the
// real Qwen2 vocabulary, for tests and benchmarks. Prints the written path.
#include "cv_testing/test_model.hpp"

#include <CLI/CLI.hpp>
#include <llama.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

// This log callback drops every llama.cpp message, so the tool's output is just the written path
// or its own error line.
void quiet(ggml_log_level, const char*, void*) {}

// The bench preset always gets the q8_0 name, whatever --type says; tiny picks by type, so --type
// q8_0 gives corvane-tiny-q8_0.gguf and the default f16 gives corvane-tiny.gguf.
std::string default_output(cv_testing::TestModelPreset preset, cv_testing::TestModelType type)
{
    if (preset == cv_testing::TestModelPreset::bench) return "corvane-bench-q8_0.gguf";
    return type == cv_testing::TestModelType::q8_0 ? "corvane-tiny-q8_0.gguf" : "corvane-tiny.gguf";
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app(
        "Writes a qwen2 test model: seeded random weights, the real Qwen2 vocabulary (ChatML tags are\n"
        "control tokens), control tokens weighted zero so greedy answers are never empty.\n"
        "Prints the path written.\n\n"
        "  cv-make-test-model                      -> ./corvane-tiny.gguf (F16, about 20 MB)\n"
        "  cv-make-test-model --type q8_0          -> ./corvane-tiny-q8_0.gguf\n"
        "  cv-make-test-model --preset bench       -> ./corvane-bench-q8_0.gguf (Qwen2.5-0.5B shape, Q8_0)\n"
        "  cv-make-test-model --chat llama31       -> Llama 3.1's template and vocabulary\n"
        "  cv-make-test-model --chat-template-file t.jinja -> that template, the family's vocabulary\n"
        "  cv-make-test-model -o /tmp/m/tiny.gguf  -> the given path",
        "cv-make-test-model");
    std::string preset_name = "tiny";
    std::string type_name = "f16";
    std::string output;
    cv_testing::TestModelOptions options;
    std::string chat_name = "none";
    std::string chat_template_file;
    std::string vocab;
    app.add_option("--preset", preset_name, "tiny (tests) or bench (benchmarks; always q8_0)")
        ->check(CLI::IsMember({"tiny", "bench"}))
        ->capture_default_str();
    app.add_option("--type", type_name, "f16 or q8_0")->check(CLI::IsMember({"f16", "q8_0"}))->capture_default_str();
    app.add_option("-o,--output", output, "where to write the model (default: ./corvane-<preset>[-q8_0].gguf)");
    app.add_option("--seed", options.seed, "seed of the random weights")->capture_default_str();
    app.add_option("--chat", chat_name, "chat template and its vocabulary: none, llama31, qwen25 or qwen3")
        ->check(CLI::IsMember({"none", "llama31", "qwen25", "qwen3"}))
        ->capture_default_str();
    app.add_option("--chat-template-file", chat_template_file, "a chat template to write instead of the family's")
        ->check(CLI::ExistingFile);
    app.add_option("--vocab", vocab, "GGUF file whose vocabulary is copied (default: the chat family's)");
    // The macro returns from main on invalid options or --help, so the code below only sees values
    // that passed the checks.
    CLI11_PARSE(app, argc, argv);

    // These results are dereferenced without a test, relying on the IsMember checks above having
    // limited each name to the accepted set.
    options.preset = *cv_testing::parse_preset(preset_name);
    options.type = *cv_testing::parse_type(type_name);
    options.chat = *cv_testing::parse_chat(chat_name);
    options.vocab = vocab;
    // The template is read as raw bytes; a stream error or an empty file ends the tool with status
    // 1 before anything is written.
    if (!chat_template_file.empty()) {
        std::ifstream file(chat_template_file, std::ios::binary);
        options.chat_template.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (!file || options.chat_template.empty()) {
            std::cerr << "cv-make-test-model: cannot read a template from " << chat_template_file << '\n';
            return 1;
        }
    }
    // An explicit -o wins; otherwise the file lands in the working directory under the preset's
    // default name.
    options.output = output.empty() ? default_output(options.preset, options.type) : output;

    // The logger is silenced before backend init so that init's own messages are dropped as well.
    llama_log_set(quiet, nullptr);
    llama_backend_init();
    if (auto status = cv_testing::write_test_model(options); !status) {
        std::cerr << "cv-make-test-model: " << status.error().message() << '\n';
        return 1;
    }
    // The path is printed in absolute form, so a relative output is resolved against the working
    // directory.
    std::cout << std::filesystem::absolute(options.output).string() << '\n';
    return 0;
}
