// The parts of the speech runtime's C interface (sherpa-onnx 1.13.8) the shell calls: opaque
// handles, the function types looked up by name, and the configuration records with the members
// the shell sets. Each record is followed by zero-filled room, so that members a build of the
// runtime adds after these read as zero (their defaults) and never as bytes beyond the record.
#pragma once

#include <cstdint>

namespace kesu::desktop_shell::speech::sherpa {

struct OnlineRecognizer;
struct OnlineStream;
struct OfflineTts;

struct OnlineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

struct OnlineModelConfig {
  OnlineTransducerModelConfig transducer;
  const char* paraformer_encoder;
  const char* paraformer_decoder;
  const char* zipformer2_ctc_model;
  const char* tokens;
  std::int32_t num_threads;
  const char* provider;
  std::int32_t debug;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* tokens_buf;
  std::int32_t tokens_buf_size;
  const char* nemo_ctc_model;
  const char* t_one_ctc_model;
};

struct OnlineRecognizerConfig {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
  OnlineModelConfig model_config;
  const char* decoding_method;
  std::int32_t max_active_paths;
  std::int32_t enable_endpoint;
  float rule1_min_trailing_silence;
  float rule2_min_trailing_silence;
  float rule3_min_utterance_length;
  const char* hotwords_file;
  float hotwords_score;
  const char* ctc_fst_graph;
  std::int32_t ctc_fst_max_active;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  const char* hotwords_buf;
  std::int32_t hotwords_buf_size;
  const char* hr_dict_dir;
  const char* hr_lexicon;
  const char* hr_rule_fsts;
  unsigned char room[512];
};

struct OfflineTtsVitsModelConfig {
  const char* model;
  const char* lexicon;
  const char* tokens;
  const char* data_dir;
  float noise_scale;
  float noise_scale_w;
  float length_scale;
  const char* dict_dir;
};

// The model kinds the shell never uses, kept only for their size.
struct OfflineTtsMatchaModelConfig {
  const char* acoustic_model;
  const char* vocoder;
  const char* lexicon;
  const char* tokens;
  const char* data_dir;
  float noise_scale;
  float length_scale;
  const char* dict_dir;
};
struct OfflineTtsKokoroModelConfig {
  const char* model;
  const char* voices;
  const char* tokens;
  const char* data_dir;
  float length_scale;
  const char* dict_dir;
  const char* lexicon;
  const char* lang;
};
struct OfflineTtsKittenModelConfig {
  const char* model;
  const char* voices;
  const char* tokens;
  const char* data_dir;
  float length_scale;
};
struct OfflineTtsZipvoiceModelConfig {
  const char* tokens;
  const char* encoder;
  const char* decoder;
  const char* vocoder;
  const char* data_dir;
  const char* lexicon;
  float feat_scale;
  float t_shift;
  float target_rms;
  float guidance_scale;
};

struct OfflineTtsModelConfig {
  OfflineTtsVitsModelConfig vits;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  OfflineTtsMatchaModelConfig matcha;
  OfflineTtsKokoroModelConfig kokoro;
  OfflineTtsKittenModelConfig kitten;
  OfflineTtsZipvoiceModelConfig zipvoice;
};

struct OfflineTtsConfig {
  OfflineTtsModelConfig model;
  const char* rule_fsts;
  std::int32_t max_num_sentences;
  const char* rule_fars;
  float silence_scale;
  unsigned char room[512];
};

struct GenerationConfig {
  float silence_scale;
  float speed;
  std::int32_t sid;
  const float* reference_audio;
  std::int32_t reference_audio_len;
  std::int32_t reference_sample_rate;
  const char* reference_text;
  std::int32_t num_steps;
  const char* extra;
  unsigned char room[256];
};

struct GeneratedAudio {
  const float* samples;
  std::int32_t n;
  std::int32_t sample_rate;
};

using ProgressCallback = std::int32_t (*)(const float* samples, std::int32_t n, float progress,
                                          void* arg);

extern "C" {
using GetVersionStr = const char* (*)();
using CreateOnlineRecognizer = const OnlineRecognizer* (*)(const OnlineRecognizerConfig*);
using DestroyOnlineRecognizer = void (*)(const OnlineRecognizer*);
using CreateOnlineStream = const OnlineStream* (*)(const OnlineRecognizer*);
using DestroyOnlineStream = void (*)(const OnlineStream*);
using OnlineStreamAcceptWaveform = void (*)(const OnlineStream*, std::int32_t sample_rate,
                                            const float* samples, std::int32_t n);
using IsOnlineStreamReady = std::int32_t (*)(const OnlineRecognizer*, const OnlineStream*);
using DecodeOnlineStream = void (*)(const OnlineRecognizer*, const OnlineStream*);
using GetOnlineStreamResultAsJson = const char* (*)(const OnlineRecognizer*, const OnlineStream*);
using DestroyOnlineStreamResultJson = void (*)(const char*);
using OnlineStreamReset = void (*)(const OnlineRecognizer*, const OnlineStream*);
using OnlineStreamIsEndpoint = std::int32_t (*)(const OnlineRecognizer*, const OnlineStream*);
using CreateOfflineTts = const OfflineTts* (*)(const OfflineTtsConfig*);
using DestroyOfflineTts = void (*)(const OfflineTts*);
using OfflineTtsSampleRate = std::int32_t (*)(const OfflineTts*);
using OfflineTtsGenerateWithConfig = const GeneratedAudio* (*)(const OfflineTts*, const char* text,
                                                               const GenerationConfig*,
                                                               ProgressCallback, void* arg);
using DestroyOfflineTtsGeneratedAudio = void (*)(const GeneratedAudio*);
}

}  // namespace kesu::desktop_shell::speech::sherpa
