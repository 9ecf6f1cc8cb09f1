/*
 * Generates GGUF models with random weights and real tokenizers for tests. write_f16_model copies
 * a vocabulary file's keys, chooses a chat template, sets qwen2 hyperparameters from a preset
 * shape and fills every tensor from seeded per-name random streams, so one seed always gives the
 * same model. write_test_model writes that F16 file under a temporary name and may quantize it to
 * Q8_0. Only the finished model is renamed onto the requested output path. The parse_* helpers map
 * command-line names to the option enums and return nothing for unknown names.
 */
#include "cv_testing/test_model.hpp"

#include <ggml.h>
#include <gguf.h>
#include <llama.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace cv_testing {
namespace {

using cv_common::fail;

// Hyperparameters of one preset; n_embd must divide by n_head, and the key/value width is n_embd /
// n_head * n_head_kv.
struct Shape {
    std::uint32_t n_embd;
    std::uint32_t n_layer;
    std::uint32_t n_head;
    std::uint32_t n_head_kv;
    std::uint32_t n_ff;
};

// Fields are in Shape's order: embedding width, layers, heads, key/value heads, feed-forward
// width.
Shape shape_of(TestModelPreset preset)
{
    switch (preset) {
        case TestModelPreset::tiny:
            return {64, 2, 2, 1, 128};
        case TestModelPreset::bench:
            return {896, 24, 14, 2, 4864};  // Qwen2.5-0.5B
    }
    // Reached only for a value outside the enum, giving an all-zero shape.
    return {};
}

// Written into the model's metadata as qwen2.context_length.
constexpr std::uint32_t context_length = 32768;
constexpr float rope_freq_base = 1e6f;
constexpr float rms_norm_eps = 1e-6f;
constexpr float weight_range = 0.035f;  // uniform, standard deviation about 0.02
// Compared with each entry of the vocabulary's tokenizer.ggml.token_type array to find the rows
// that stay zero.
constexpr std::int32_t control_token_type = 3;

// These deleters let the unique_ptr aliases free the gguf and ggml contexts on every early return.
struct GgufDeleter {
    void operator()(gguf_context* context) const { gguf_free(context); }
};
struct GgmlDeleter {
    void operator()(ggml_context* context) const { ggml_free(context); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;
using GgmlPtr = std::unique_ptr<ggml_context, GgmlDeleter>;

// splitmix64: fast, and each tensor gets its own stream from its name.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [-range, range).
    float uniform(float range) { return (static_cast<float>(next() >> 40) / 16777216.0f * 2.0f - 1.0f) * range; }

private:
    // Advanced by a fixed increment on each next(); a Random with the same seed always gives the
    // same sequence.
    std::uint64_t state_;
};

// Depends only on the name, so each tensor's values come from seed and name alone and do not
// change when other tensors are added or reordered.
std::uint64_t name_hash(std::string_view name)
{
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash;
}

// Builds the tensors of one model into a ggml context, values included.
class TensorWriter {
public:
    // The context must already hold room for every tensor's data; context_bytes sizes it.
    TensorWriter(ggml_context* context, gguf_context* gguf, std::uint64_t seed)
        : context_(context), gguf_(gguf), seed_(seed)
    {
    }

    // F16 rows of random values; rows listed in `zero_rows` stay zero.
    void random_f16(const std::string& name, std::int64_t row_length, std::int64_t rows,
                    const std::vector<bool>& zero_rows = {})
    {
        // Each row is ne0 = row_length values, and there are ne1 = rows of them.
        ggml_tensor* tensor = add(name, GGML_TYPE_F16, row_length, rows);
        Random random(seed_ ^ name_hash(name));
        std::vector<float> row(static_cast<std::size_t>(row_length));
        auto* data = static_cast<ggml_fp16_t*>(tensor->data);
        for (std::int64_t r = 0; r < rows; ++r) {
            // A zero_rows vector shorter than `rows` leaves the rows past its end random; the
            // empty default zeroes none.
            const bool zero = static_cast<std::size_t>(r) < zero_rows.size() && zero_rows[static_cast<std::size_t>(r)];
            // Zero rows draw no random numbers, so later rows' values depend on which earlier rows
            // were zeroed.
            for (float& value : row) value = zero ? 0.0f : random.uniform(weight_range);
            // Converts one row to F16 straight into the tensor's buffer at offset r * row_length.
            ggml_fp32_to_fp16_row(row.data(), data + r * row_length, row_length);
        }
    }

    void random_f32(const std::string& name, std::int64_t length)
    {
        ggml_tensor* tensor = add(name, GGML_TYPE_F32, length, 1);
        Random random(seed_ ^ name_hash(name));
        auto* data = static_cast<float*>(tensor->data);
        for (std::int64_t i = 0; i < length; ++i) data[i] = random.uniform(weight_range);
    }

    // Norm weights of 1 leave RMS-normalised values unscaled.
    void ones_f32(const std::string& name, std::int64_t length)
    {
        ggml_tensor* tensor = add(name, GGML_TYPE_F32, length, 1);
        auto* data = static_cast<float*>(tensor->data);
        for (std::int64_t i = 0; i < length; ++i) data[i] = 1.0f;
    }

private:
    // ne1 == 1 always yields a 1-D tensor, so a single-row 2-D tensor cannot be made here.
    ggml_tensor* add(const std::string& name, ggml_type type, std::int64_t ne0, std::int64_t ne1)
    {
        ggml_tensor* tensor =
            ne1 == 1 ? ggml_new_tensor_1d(context_, type, ne0) : ggml_new_tensor_2d(context_, type, ne0, ne1);
        ggml_set_name(tensor, name.c_str());
        // Registering with the gguf context is what makes gguf_write_to_file include this tensor
        // and its data.
        gguf_add_tensor(gguf_, tensor);
        return tensor;
    }

    ggml_context* context_;
    gguf_context* gguf_;
    std::uint64_t seed_;
};

// Bytes for all tensor data: F16 values at 2 bytes and F32 values at 4, plus ggml's per-tensor
// overhead with 64 bytes of slack each, plus 1 MiB. own_output counts the vocabulary-by-embedding
// matrix twice.
std::size_t context_bytes(const Shape& s, std::int64_t n_vocab, bool own_output)
{
    // For the bench shape, 896 / 14 * 2 = 128; for tiny, 64 / 2 * 1 = 32.
    const std::int64_t n_embd_kv = s.n_embd / s.n_head * s.n_head_kv;
    const std::int64_t per_layer = 2 * (s.n_embd * s.n_embd) + 2 * (s.n_embd * n_embd_kv) + 3 * (s.n_embd * s.n_ff);
    const std::int64_t f16_values = (own_output ? 2 : 1) * n_vocab * s.n_embd + s.n_layer * per_layer;
    const std::int64_t f32_values = s.n_embd + s.n_layer * (3 * s.n_embd + 2 * n_embd_kv);
    const std::int64_t tensors = 3 + 11 * s.n_layer;
    return static_cast<std::size_t>(f16_values * 2 + f32_values * 4) +
           static_cast<std::size_t>(tensors) * (ggml_tensor_overhead() + 64) + 1024 * 1024;
}

// An empty path means no template, and both write_f16_model and chat_template_of skip reading
// then.
std::filesystem::path template_path(TestModelChat chat)
{
    const std::filesystem::path templates = std::filesystem::path(CV_LLAMA_SOURCE_MODELS) / "templates";
    switch (chat) {
        case TestModelChat::none:
            return {};
        case TestModelChat::llama31:
            return templates / "meta-llama-Llama-3.1-8B-Instruct.jinja";
        case TestModelChat::qwen25:
            return templates / "Qwen-Qwen2.5-7B-Instruct.jinja";
        case TestModelChat::qwen3:
            return templates / "Qwen-Qwen3-0.6B.jinja";
    }
    return {};
}

// Binary mode keeps the template's bytes exactly as stored.
cv_common::Result<std::string> read_text(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return fail("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

cv_common::Status write_f16_model(const TestModelOptions& options, const std::filesystem::path& path)
{
    // An explicit vocabulary path wins; otherwise the chat preset picks one through vocab_path.
    const std::filesystem::path vocab_file = options.vocab.empty() ? vocab_path(options.chat) : options.vocab;
    // no_alloc reads only the vocabulary file's keys and tensor info, not any tensor data.
    const gguf_init_params vocab_params{/*no_alloc=*/true, /*ctx=*/nullptr};
    GgufPtr vocab(gguf_init_from_file(vocab_file.c_str(), vocab_params));
    if (!vocab) return fail("cannot read vocabulary file: " + vocab_file.string());
    const std::int64_t tokens_key = gguf_find_key(vocab.get(), "tokenizer.ggml.tokens");
    const std::int64_t types_key = gguf_find_key(vocab.get(), "tokenizer.ggml.token_type");
    if (tokens_key < 0 || types_key < 0) return fail("no token list in vocabulary file: " + vocab_file.string());
    // The vocabulary size is the token list's length; the type array is read as int32 with one
    // entry per token.
    const auto n_vocab = static_cast<std::int64_t>(gguf_get_arr_n(vocab.get(), tokens_key));
    const auto* token_types = static_cast<const std::int32_t*>(gguf_get_arr_data(vocab.get(), types_key));
    std::vector<bool> control_tokens(static_cast<std::size_t>(n_vocab));
    for (std::int64_t i = 0; i < n_vocab; ++i)
        control_tokens[static_cast<std::size_t>(i)] = token_types[i] == control_token_type;

    const Shape s = shape_of(options.preset);
    GgufPtr gguf(gguf_init_empty());
    // Every key of the vocabulary file, tokenizer included, is copied before the model's own keys
    // are set.
    gguf_set_kv(gguf.get(), vocab.get());
    // Some vocabulary files carry a template of their own.
    gguf_remove_key(gguf.get(), "tokenizer.chat_template");
    // An explicit template text takes precedence over the chat preset's file; with neither, the
    // model carries no template.
    if (!options.chat_template.empty()) {
        gguf_set_val_str(gguf.get(), "tokenizer.chat_template", options.chat_template.c_str());
    } else if (const auto chat_template = template_path(options.chat); !chat_template.empty()) {
        const auto text = read_text(chat_template);
        // A template file that cannot be read fails the whole write.
        if (!text) return std::unexpected(text.error());
        gguf_set_val_str(gguf.get(), "tokenizer.chat_template", text->c_str());
    }
    // The architecture name must match the "qwen2." prefix of the hyperparameter keys below.
    gguf_set_val_str(gguf.get(), "general.architecture", "qwen2");
    gguf_set_val_str(gguf.get(), "general.name",
                     options.preset == TestModelPreset::tiny ? "corvane test model tiny" : "corvane test model bench");
    gguf_set_val_u32(gguf.get(), "general.file_type", LLAMA_FTYPE_MOSTLY_F16);
    gguf_set_val_u32(gguf.get(), "qwen2.context_length", context_length);
    gguf_set_val_u32(gguf.get(), "qwen2.embedding_length", s.n_embd);
    gguf_set_val_u32(gguf.get(), "qwen2.block_count", s.n_layer);
    gguf_set_val_u32(gguf.get(), "qwen2.feed_forward_length", s.n_ff);
    gguf_set_val_u32(gguf.get(), "qwen2.attention.head_count", s.n_head);
    gguf_set_val_u32(gguf.get(), "qwen2.attention.head_count_kv", s.n_head_kv);
    gguf_set_val_f32(gguf.get(), "qwen2.rope.freq_base", rope_freq_base);
    gguf_set_val_f32(gguf.get(), "qwen2.attention.layer_norm_rms_epsilon", rms_norm_eps);

    // no_alloc is false, so each new tensor gets its data inside this one buffer; context_bytes
    // must cover all of it.
    const ggml_init_params tensor_params{context_bytes(s, n_vocab, options.own_output), nullptr, /*no_alloc=*/false};
    GgmlPtr tensors(ggml_init(tensor_params));
    if (!tensors) return fail("cannot allocate the model's tensors");
    const std::int64_t n_embd_kv = s.n_embd / s.n_head * s.n_head_kv;
    TensorWriter writer(tensors.get(), gguf.get(), options.seed);
    // The output projection is tied to the embeddings, so control tokens,
    // with zero rows, score 0 and never win the first greedy draw.
    writer.random_f16("token_embd.weight", s.n_embd, n_vocab, control_tokens);
    writer.ones_f32("output_norm.weight", s.n_embd);
    // With its own output matrix, control-token rows are zeroed there too, keeping their scores at
    // 0.
    if (options.own_output) writer.random_f16("output.weight", s.n_embd, n_vocab, control_tokens);
    for (std::uint32_t layer = 0; layer < s.n_layer; ++layer) {
        // Layer names follow "blk.<n>."; the loop writes twelve tensors per layer.
        const std::string block = "blk." + std::to_string(layer) + ".";
        writer.ones_f32(block + "attn_norm.weight", s.n_embd);
        writer.random_f16(block + "attn_q.weight", s.n_embd, s.n_embd);
        writer.random_f16(block + "attn_k.weight", s.n_embd, n_embd_kv);
        writer.random_f16(block + "attn_v.weight", s.n_embd, n_embd_kv);
        writer.random_f32(block + "attn_q.bias", s.n_embd);
        writer.random_f32(block + "attn_k.bias", n_embd_kv);
        writer.random_f32(block + "attn_v.bias", n_embd_kv);
        writer.random_f16(block + "attn_output.weight", s.n_embd, s.n_embd);
        writer.ones_f32(block + "ffn_norm.weight", s.n_embd);
        writer.random_f16(block + "ffn_gate.weight", s.n_embd, s.n_ff);
        writer.random_f16(block + "ffn_up.weight", s.n_embd, s.n_ff);
        // The down projection is the transpose in shape: rows of n_ff values, n_embd of them.
        writer.random_f16(block + "ffn_down.weight", s.n_ff, s.n_embd);
    }
    // The false argument asks for tensor data as well as metadata.
    if (!gguf_write_to_file(gguf.get(), path.c_str(), false)) return fail("cannot write " + path.string());
    return {};
}

cv_common::Status quantize_q8_0(const std::filesystem::path& source, const std::filesystem::path& target)
{
    llama_model_quantize_params params = llama_model_quantize_default_params();
    params.ftype = LLAMA_FTYPE_MOSTLY_Q8_0;
    // Quantizes every tensor the library's default parameters select, with the Q8_0 file type.
    if (llama_model_quantize(source.c_str(), target.c_str(), &params) != 0)
        return fail("cannot quantize " + source.string() + " to Q8_0");
    return {};
}

}  // namespace

// Unknown names give nullopt, so callers can report them; matching is exact and case-sensitive.
std::optional<TestModelPreset> parse_preset(std::string_view name)
{
    if (name == "tiny") return TestModelPreset::tiny;
    if (name == "bench") return TestModelPreset::bench;
    return std::nullopt;
}

std::optional<TestModelType> parse_type(std::string_view name)
{
    if (name == "f16") return TestModelType::f16;
    if (name == "q8_0") return TestModelType::q8_0;
    return std::nullopt;
}

std::optional<TestModelChat> parse_chat(std::string_view name)
{
    if (name == "none") return TestModelChat::none;
    if (name == "llama31") return TestModelChat::llama31;
    if (name == "qwen25") return TestModelChat::qwen25;
    if (name == "qwen3") return TestModelChat::qwen3;
    return std::nullopt;
}

std::filesystem::path default_vocab_path() { return CV_DEFAULT_VOCAB_PATH; }

// Only the llama31 preset brings its own vocabulary file; every other preset shares the default.
std::filesystem::path vocab_path(TestModelChat chat)
{
    if (chat == TestModelChat::llama31)
        return std::filesystem::path(CV_LLAMA_SOURCE_MODELS) / "ggml-vocab-llama-bpe.gguf";
    return default_vocab_path();
}

// The none preset gives an empty template without touching the disk.
cv_common::Result<std::string> chat_template_of(TestModelChat chat)
{
    const auto path = template_path(chat);
    if (path.empty()) return std::string();
    return read_text(path);
}

cv_common::Status write_test_model(const TestModelOptions& options)
{
    // The bench preset is always quantized, whatever type was asked for.
    const bool quantized = options.type == TestModelType::q8_0 || options.preset == TestModelPreset::bench;
    // Readers never see a half-written model: it is renamed into place whole.
    std::filesystem::path unquantized = options.output;
    // Both temporary names sit beside the output, so the final rename stays on one file system.
    unquantized += ".f16.partial";
    std::filesystem::path finished = options.output;
    finished += ".partial";

    auto status = write_f16_model(options, unquantized);
    if (status && quantized) {
        // Quantization reads the F16 file and writes the finished temporary directly.
        status = quantize_q8_0(unquantized, finished);
    } else if (status) {
        std::error_code error;
        std::filesystem::rename(unquantized, finished, error);
        if (error) status = fail("cannot write " + finished.string() + ": " + error.message());
    }
    std::error_code ignored;
    // The F16 temporary is removed on every path; after a rename it is already gone and the error
    // is ignored.
    std::filesystem::remove(unquantized, ignored);
    if (!status) {
        // On any failure the partial output is removed too, so only the requested path can hold a
        // model.
        std::filesystem::remove(finished, ignored);
        return status;
    }
    std::error_code error;
    // The last step, so the output path either keeps its old content or gets the whole new model.
    std::filesystem::rename(finished, options.output, error);
    if (error) return fail("cannot write " + options.output.string() + ": " + error.message());
    return {};
}

}  // namespace cv_testing
