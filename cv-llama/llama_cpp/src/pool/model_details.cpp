/*
 * Reads a model file's GGUF header without loading its weights. One method describes the model:
 * architecture, context length, parameter count and prevailing tensor type. The other checks the
 * file's chat templates before a load. Neither touches the pool's state.
 */
#include "chat/chat_format.hpp"
#include "cv_llama/llama_cpp/llama_cpp_model_pool.hpp"
#include "load/gguf_metadata.hpp"

#include <ggml.h>

#include <algorithm>
#include <map>
#include <memory>

namespace cv_llama::llama_cpp {

cv_common::Result<ModelDetails> LlamaCppModelPool::details(const std::string& path) const
{
    ggml_context* shapes = nullptr;
    // With no_alloc the tensor data stays unread and `shapes` gets only tensor metadata, so
    // counting parameters needs no memory for weights.
    const GgufPtr header(gguf_init_from_file(path.c_str(), gguf_init_params{.no_alloc = true, .ctx = &shapes}));
    // Owning the shape context here frees it on every return, including the failure just below.
    const std::unique_ptr<ggml_context, decltype(&ggml_free)> owned_shapes(shapes, &ggml_free);
    if (!header || shapes == nullptr) return cv_common::fail("no readable GGUF header: " + path);
    ModelDetails details;
    details.architecture = architecture(*header);
    // The key is built from the architecture, e.g. "llama.context_length"; a missing key gives 0.
    details.context_length = number(*header, details.architecture + ".context_length").value_or(0);
    details.chat_template = gguf_find_key(header.get(), "tokenizer.chat_template") >= 0;
    // The weights' type is the one that holds most of the parameters.
    std::map<ggml_type, std::uint64_t> by_type;
    for (ggml_tensor* tensor = ggml_get_first_tensor(shapes); tensor != nullptr;
         tensor = ggml_get_next_tensor(shapes, tensor)) {
        const auto elements = static_cast<std::uint64_t>(ggml_nelements(tensor));
        details.parameters += elements;
        by_type[tensor->type] += elements;
    }
    // Example: 6e9 elements of q4_K and 1e6 of f32 give q4_K. With no tensors the map is empty and
    // quantization keeps its default.
    const auto most = std::ranges::max_element(by_type, {}, &std::pair<const ggml_type, std::uint64_t>::second);
    if (most != by_type.end()) details.quantization = ggml_type_name(most->first);
    return details;
}

cv_common::Status LlamaCppModelPool::check_chat_template(const std::string& path) const
{
    // A file that llama.cpp cannot read never runs its template: its load fails first.
    const GgufPtr header = open_gguf(path);
    // An unreadable header passes this check, since the load reports that failure itself.
    if (!header) return {};
    const std::string bos = token_text(*header, "tokenizer.ggml.bos_token_id");
    const std::string eos = token_text(*header, "tokenizer.ggml.eos_token_id");
    // A file may carry a second template, for requests with tools.
    for (const char* key : {"tokenizer.chat_template", "tokenizer.chat_template.tool_use"}) {
        const auto source = text(*header, key);
        if (!source) continue;
        // The first template that fails ends the check with its error; a later one is not checked.
        if (auto checked = ChatFormat::check(*source, bos, eos); !checked) return checked;
    }
    return {};
}

}  // namespace cv_llama::llama_cpp
