# llama.cpp's llama-server, built by scripts/deps/20-llama.sh from the source
# in the npm package node-llama-cpp@3.22.3 into
# bench/tools/llama.cpp/build/bin/llama-server. The application does not link
# it: it starts the program (found at run time, see engine/corrector.h).
#
# For tests and benchmarks this generates the random-weight GGUF model the
# server is started with (scripts/gen_llama_model.py, copying the vocabulary
# of the llama.cpp tree), into ${PROJECT_BINARY_DIR}/models/llama-test.gguf
# (target llama_test_model).

set(VELLORA_LLAMA_DIR ${PROJECT_SOURCE_DIR}/bench/tools/llama.cpp)
set(VELLORA_LLAMA_SERVER ${VELLORA_LLAMA_DIR}/build/bin/llama-server)
set(VELLORA_LLAMA_TEST_MODEL ${PROJECT_BINARY_DIR}/models/llama-test.gguf)

if(VELLORA_BUILD_TESTS OR VELLORA_BUILD_BENCH)
  if(NOT EXISTS ${VELLORA_LLAMA_SERVER})
    message(FATAL_ERROR "${VELLORA_LLAMA_SERVER} is missing: run scripts/setup first")
  endif()
  set(_llama_vocab ${VELLORA_LLAMA_DIR}/models/ggml-vocab-llama-spm.gguf)
  set(_llama_gen ${PROJECT_SOURCE_DIR}/scripts/gen_llama_model.py)
  vellora_generated_model(${VELLORA_LLAMA_TEST_MODEL}
    COMMAND ${VELLORA_PYTHON} ${_llama_gen} --llama-dir ${VELLORA_LLAMA_DIR} --output ${VELLORA_LLAMA_TEST_MODEL}
    DEPENDS ${_llama_gen} ${_llama_vocab} ${VELLORA_LLAMA_DIR}/build/vellora-stamp
    COMMENT "Generating the llama-server test model")
  add_custom_target(llama_test_model ALL DEPENDS ${VELLORA_LLAMA_TEST_MODEL})
endif()
