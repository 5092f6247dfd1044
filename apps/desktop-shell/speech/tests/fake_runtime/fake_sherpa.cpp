// A fake speech runtime for the tests, exporting the functions the shell looks up. What it does is
// read, at each creation, from the script file named by KESU_FAKE_SHERPA_SCRIPT, one directive a
// line:
//
//   recognizer null | stream null     creation answers null
//   text N WORDS...                   the result text once N samples were accepted since reset
//   endpoint N                        an endpoint once N samples were accepted since reset
//   ready_steps N                     after each accepted piece the stream is ready N steps
//   log PATH                          each accepted piece is appended to PATH, one line of samples
//   tts null | generate null          synthesizer creation / generation answers null
//   rate N                            the synthesizer's sample rate (default 16000)
//   chunk V...                        one generated chunk of samples ("nan" allowed)
//   repeat N                          the chunks are generated N times over
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef KESU_FAKE_VERSION
#define KESU_FAKE_VERSION "1.13.8"
#endif

#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace {

struct Script {
  bool recognizer_null = false;
  bool stream_null = false;
  std::vector<std::pair<long, std::string>> texts;
  long endpoint_at = -1;
  int ready_steps = 1;
  std::string log;
  bool tts_null = false;
  bool generate_null = false;
  int rate = 16000;
  std::vector<std::vector<float>> chunks;
  int repeat = 1;
};

Script read_script() {
  Script s;
  const char* path = std::getenv("KESU_FAKE_SHERPA_SCRIPT");
  if (!path) return s;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "recognizer") s.recognizer_null = true;
    if (word == "stream") s.stream_null = true;
    if (word == "tts") s.tts_null = true;
    if (word == "generate") s.generate_null = true;
    if (word == "endpoint") words >> s.endpoint_at;
    if (word == "ready_steps") words >> s.ready_steps;
    if (word == "rate") words >> s.rate;
    if (word == "repeat") words >> s.repeat;
    if (word == "log") words >> s.log;
    if (word == "text") {
      long at = 0;
      words >> at;
      std::string rest;
      std::getline(words, rest);
      if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
      s.texts.emplace_back(at, rest);
    }
    if (word == "chunk") {
      std::vector<float> chunk;
      std::string value;
      while (words >> value) chunk.push_back(std::strtof(value.c_str(), nullptr));
      s.chunks.push_back(chunk);
    }
  }
  return s;
}

struct Recognizer {
  Script script;
};
struct Stream {
  const Recognizer* recognizer;
  long accepted = 0;
  int ready = 0;
};
struct Tts {
  Script script;
};
struct Audio {
  const float* samples;
  std::int32_t n;
  std::int32_t sample_rate;
};

}  // namespace

FAKE_API const char* SherpaOnnxGetVersionStr() { return KESU_FAKE_VERSION; }

FAKE_API const void* SherpaOnnxCreateOnlineRecognizer(const void*) {
  Script script = read_script();
  if (script.recognizer_null) {
    std::fputs("fake runtime: no model\n", stderr);
    return nullptr;
  }
  return new Recognizer{script};
}
FAKE_API void SherpaOnnxDestroyOnlineRecognizer(const void* r) {
  delete static_cast<const Recognizer*>(r);
}
FAKE_API const void* SherpaOnnxCreateOnlineStream(const void* r) {
  auto* recognizer = static_cast<const Recognizer*>(r);
  if (recognizer->script.stream_null) return nullptr;
  return new Stream{recognizer};
}
FAKE_API void SherpaOnnxDestroyOnlineStream(const void* s) { delete static_cast<const Stream*>(s); }

FAKE_API void SherpaOnnxOnlineStreamAcceptWaveform(const void* s, std::int32_t, const float* samples,
                                                   std::int32_t n) {
  auto* stream = const_cast<Stream*>(static_cast<const Stream*>(s));
  stream->accepted += n;
  stream->ready = stream->recognizer->script.ready_steps;
  if (!stream->recognizer->script.log.empty()) {
    std::FILE* log = std::fopen(stream->recognizer->script.log.c_str(), "a");
    if (log) {
      for (std::int32_t i = 0; i < n; ++i) std::fprintf(log, i ? " %.9g" : "%.9g", samples[i]);
      std::fputc('\n', log);
      std::fclose(log);
    }
  }
}
FAKE_API std::int32_t SherpaOnnxIsOnlineStreamReady(const void*, const void* s) {
  return static_cast<const Stream*>(s)->ready > 0 ? 1 : 0;
}
FAKE_API void SherpaOnnxDecodeOnlineStream(const void*, const void* s) {
  auto* stream = const_cast<Stream*>(static_cast<const Stream*>(s));
  if (stream->ready > 0) --stream->ready;
}
FAKE_API const char* SherpaOnnxGetOnlineStreamResultAsJson(const void*, const void* s) {
  auto* stream = static_cast<const Stream*>(s);
  std::string text;
  for (const auto& [at, words] : stream->recognizer->script.texts) {
    if (stream->accepted >= at) text = words;
  }
  const std::string json = "{\"text\":\"" + text + "\",\"is_final\":false}";
  char* out = static_cast<char*>(std::malloc(json.size() + 1));
  std::memcpy(out, json.c_str(), json.size() + 1);
  return out;
}
FAKE_API void SherpaOnnxDestroyOnlineStreamResultJson(const char* json) {
  std::free(const_cast<char*>(json));
}
FAKE_API void SherpaOnnxOnlineStreamReset(const void*, const void* s) {
  auto* stream = const_cast<Stream*>(static_cast<const Stream*>(s));
  stream->accepted = 0;
  stream->ready = 0;
}
#ifndef KESU_FAKE_WITHOUT_ENDPOINT
FAKE_API std::int32_t SherpaOnnxOnlineStreamIsEndpoint(const void*, const void* s) {
  auto* stream = static_cast<const Stream*>(s);
  const long at = stream->recognizer->script.endpoint_at;
  return at >= 0 && stream->accepted >= at ? 1 : 0;
}
#endif

FAKE_API const void* SherpaOnnxCreateOfflineTts(const void*) {
  Script script = read_script();
  if (script.tts_null) return nullptr;
  return new Tts{script};
}
FAKE_API void SherpaOnnxDestroyOfflineTts(const void* t) { delete static_cast<const Tts*>(t); }
FAKE_API std::int32_t SherpaOnnxOfflineTtsSampleRate(const void* t) {
  return static_cast<const Tts*>(t)->script.rate;
}

using Callback = std::int32_t (*)(const float*, std::int32_t, float, void*);
FAKE_API const void* SherpaOnnxOfflineTtsGenerateWithConfig(const void* t, const char*, const void*,
                                                            Callback callback, void* arg) {
  const Script& script = static_cast<const Tts*>(t)->script;
  if (script.generate_null) return nullptr;
  for (int r = 0; r < script.repeat; ++r) {
    for (const auto& chunk : script.chunks) {
      if (callback(chunk.data(), static_cast<std::int32_t>(chunk.size()), 0.5F, arg) == 0) {
        return nullptr;
      }
    }
  }
  return new Audio{nullptr, 0, script.rate};
}
FAKE_API void SherpaOnnxDestroyOfflineTtsGeneratedAudio(const void* a) {
  delete static_cast<const Audio*>(a);
}
