#!/bin/sh
# The npm speech runtime (sherpa-onnx's C API library and ONNX Runtime 1.13.8) in test bundles,
# checked and loaded by devlink speech: the files hashed against the program's manifest (and a
# manifest of sha256sum's digests), the exact version, a fake "1.13.8-rc", an ONNX Runtime loaded
# earlier from another folder, and the recogniser and synthesis without models.
set -u
devlink=$1
. "$(dirname "$0")/../lib/common.sh"
src=$(cd "$(dirname "$0")/../../../.." && pwd)
runtime=$src/apps/desktop-shell/speech/runtime
package=$runtime/node_modules/sherpa-onnx-linux-x64
fakes=$(cd "$(dirname "$devlink")/.." && pwd)/fake-speech
[ -f "$package/libonnxruntime.so" ] || { echo "skipped: the speech runtime is not installed"; exit 77; }
export XDG_DATA_HOME="$work/data"
# Under the sanitizers: ONNX Runtime leaves its own allocations behind when unloaded, and the
# preloaded copy below comes before the sanitizer's runtime.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:verify_asan_link_order=0"

bundle() {  # bundle DIR C_API_LIBRARY: a bundle with the runtime and the licences
  mkdir -p "$1/Contents/MacOS" "$1/Contents/Frameworks" "$1/Contents/Resources/speech/licenses"
  : >"$1/Contents/MacOS/kesu-desktop-shell"
  cp "$package/libonnxruntime.so" "$1/Contents/Frameworks/"
  cp "$2" "$1/Contents/Frameworks/libsherpa-onnx-c-api.so"
  cp "$runtime/licenses/"* "$1/Contents/Resources/speech/licenses/"
}
manifest() {  # manifest DIR: the bundle's files with sha256sum's digests
  b=$1
  entry() { printf '{"path":"%s","sha256":"%s","bytes":%s,"role":"%s"}' "$1" \
    "$(sha256sum "$2" | cut -d' ' -f1)" "$(stat -c %s "$2")" "$3"; }
  printf '{"files":[%s,%s,%s,%s]}' \
    "$(entry runtime/libonnxruntime.so "$b/Contents/Frameworks/libonnxruntime.so" native_runtime)" \
    "$(entry runtime/libsherpa-onnx-c-api.so "$b/Contents/Frameworks/libsherpa-onnx-c-api.so" native_runtime)" \
    "$(entry licenses/onnxruntime-LICENSE.txt "$b/Contents/Resources/speech/licenses/onnxruntime-LICENSE.txt" license)" \
    "$(entry licenses/sherpa-onnx-APACHE-2.0.txt "$b/Contents/Resources/speech/licenses/sherpa-onnx-APACHE-2.0.txt" license)"
}

real=$work/real/VAXO.app
bundle "$real" "$package/libsherpa-onnx-c-api.so"
c_api=$(stat -c %s "$package/libsherpa-onnx-c-api.so")
expect "first verification hashes everything" 0 "runtime/libonnxruntime.so hashed 27026609
runtime/libsherpa-onnx-c-api.so hashed $c_api
licenses/onnxruntime-LICENSE.txt hashed 1073
licenses/sherpa-onnx-APACHE-2.0.txt hashed 11358
1.13.8" "$devlink" speech verify --bundle "$real"
expect "second: libraries hashed again, licences cached" 0 "runtime/libonnxruntime.so hashed 27026609
runtime/libsherpa-onnx-c-api.so hashed $c_api
licenses/onnxruntime-LICENSE.txt cached
licenses/sherpa-onnx-APACHE-2.0.txt cached
1.13.8" "$devlink" speech verify --bundle "$real"
manifest "$real" >"$work/real.json"
"$devlink" speech verify --bundle "$real" --manifest "$work/real.json" >"$work/out" 2>&1
check "sha256sum's digests agree" "1.13.8" "$(tail -n1 "$work/out")"

# Without models the real runtime answers null (and says so on standard error).
expect "listen without a model" 1 "local_recognizer_unavailable" \
  "$devlink" speech listen --bundle "$real" --seconds 1
expect "speak without synthesis files" 1 "tts_assets_missing" \
  "$devlink" speech speak --bundle "$real" --out "$work/out.wav" "你好"

# The fake build answering "1.13.8-rc".
rc=$work/rc/VAXO.app
bundle "$rc" "$fakes/libkesu_fake_sherpa_rc.so"
manifest "$rc" >"$work/rc.json"
"$devlink" speech verify --bundle "$rc" --manifest "$work/rc.json" >"$work/out" 2>&1
check "a fake 1.13.8-rc" "speech_runtime_version_mismatch" "$(tail -n1 "$work/out")"

# ONNX Runtime already in the process from another folder: nothing is opened.
mkdir -p "$work/elsewhere"
cp "$package/libonnxruntime.so" "$work/elsewhere/"
LD_PRELOAD="$work/elsewhere/libonnxruntime.so" \
  "$devlink" speech verify --bundle "$real" >"$work/out" 2>&1
check "an earlier ONNX Runtime" "speech_runtime_conflict" "$(tail -n1 "$work/out")"
exit $status
