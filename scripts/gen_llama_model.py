#!/usr/bin/python3
"""Writes a tiny random-weight llama model in GGUF format for llama-server.

The weights are meaningless but the file has the real format and a real
vocabulary, so llama-server loads it, serves /health and answers
/v1/chat/completions like with a real model. So that an answer takes one
decoding step instead of max_tokens of them, every token embedding carries
one large shared component that the output layer maps to the end-of-text
token: the model's greedy answer is the empty text.
The vocabulary is copied from llama.cpp's models/ggml-vocab-llama-spm.gguf.
Deterministic: the same arguments give the same file.

    gen_llama_model.py --llama-dir bench/tools/llama.cpp --output build/models/llama-test.gguf

Run it with Debian's /usr/bin/python3, which sees python3-numpy.
"""

import argparse
import os
import sys

import numpy as np

# A plain chat template so /v1/chat/completions works without a built-in one.
CHAT_TEMPLATE = (
    "{% for message in messages %}"
    "{{ message['role'] }}: {{ message['content'] }}\n"
    "{% endfor %}"
    "{% if add_generation_prompt %}assistant:{% endif %}"
)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--llama-dir", required=True, help="llama.cpp source tree (for gguf-py and the vocabulary)")
    parser.add_argument("--output", required=True)
    parser.add_argument("--embd", type=int, default=64)
    parser.add_argument("--layers", type=int, default=2)
    parser.add_argument("--heads", type=int, default=4)
    parser.add_argument("--ff", type=int, default=128)
    parser.add_argument("--ctx", type=int, default=2048)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    sys.path.insert(0, os.path.join(args.llama_dir, "gguf-py"))
    import gguf  # noqa: E402  (from the llama.cpp tree, matching the server's format)

    vocab = gguf.GGUFReader(os.path.join(args.llama_dir, "models", "ggml-vocab-llama-spm.gguf"))

    def field(name):
        f = vocab.fields[name]
        return f

    def scalar(name):
        return field(name).contents()

    tokens = field("tokenizer.ggml.tokens").contents()
    scores = field("tokenizer.ggml.scores").contents()
    token_types = field("tokenizer.ggml.token_type").contents()
    n_vocab = len(tokens)
    eos = scalar("tokenizer.ggml.eos_token_id")

    tmp = args.output + ".tmp"
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    w = gguf.GGUFWriter(tmp, "llama")
    w.add_name("vellora-test-llama")
    w.add_block_count(args.layers)
    w.add_context_length(args.ctx)
    w.add_embedding_length(args.embd)
    w.add_feed_forward_length(args.ff)
    w.add_head_count(args.heads)
    w.add_head_count_kv(args.heads)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_rope_dimension_count(args.embd // args.heads)
    w.add_vocab_size(n_vocab)
    w.add_file_type(gguf.LlamaFileType.ALL_F32)

    w.add_tokenizer_model(scalar("tokenizer.ggml.model"))
    w.add_tokenizer_pre(scalar("tokenizer.ggml.pre"))
    w.add_token_list(tokens)
    w.add_token_scores(scores)
    w.add_token_types(token_types)
    w.add_bos_token_id(scalar("tokenizer.ggml.bos_token_id"))
    w.add_eos_token_id(eos)
    w.add_unk_token_id(scalar("tokenizer.ggml.unknown_token_id"))
    w.add_add_bos_token(scalar("tokenizer.ggml.add_bos_token"))
    w.add_add_eos_token(scalar("tokenizer.ggml.add_eos_token"))
    w.add_chat_template(CHAT_TEMPLATE)

    rng = np.random.default_rng(args.seed)

    def rand(*shape):
        return (rng.standard_normal(shape) * 0.02).astype(np.float32)

    token_embd = rand(n_vocab, args.embd)
    token_embd[:, 0] = 1.0
    output = rand(n_vocab, args.embd)
    output[eos, 0] = 10.0

    ones = np.ones(args.embd, dtype=np.float32)
    w.add_tensor("token_embd.weight", token_embd)
    for i in range(args.layers):
        w.add_tensor(f"blk.{i}.attn_norm.weight", ones)
        w.add_tensor(f"blk.{i}.attn_q.weight", rand(args.embd, args.embd))
        w.add_tensor(f"blk.{i}.attn_k.weight", rand(args.embd, args.embd))
        w.add_tensor(f"blk.{i}.attn_v.weight", rand(args.embd, args.embd))
        w.add_tensor(f"blk.{i}.attn_output.weight", rand(args.embd, args.embd))
        w.add_tensor(f"blk.{i}.ffn_norm.weight", ones)
        w.add_tensor(f"blk.{i}.ffn_gate.weight", rand(args.ff, args.embd))
        w.add_tensor(f"blk.{i}.ffn_up.weight", rand(args.ff, args.embd))
        w.add_tensor(f"blk.{i}.ffn_down.weight", rand(args.embd, args.ff))
    w.add_tensor("output_norm.weight", ones)
    w.add_tensor("output.weight", output)

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    os.replace(tmp, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
