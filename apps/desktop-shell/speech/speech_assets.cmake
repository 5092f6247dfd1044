# The speech files the bundle ships and the asset manifest compiled into the shell.
# The runtime (the sherpa-onnx C API library and ONNX Runtime) comes from the npm package pinned in
# speech/runtime/package.json, installed there by scripts/install-deps (npm ci); the licence texts
# are kept in speech/runtime/licenses. The manifest lists each shipped file with its size and
# SHA-256, computed here from the very files the bundle copies. Without the npm package the
# manifest lists the licences alone, and the shell's recognition answers "speech_assets_missing".
set(speech_runtime_root ${CMAKE_CURRENT_SOURCE_DIR}/speech/runtime)
set(speech_runtime_package ${speech_runtime_root}/node_modules/sherpa-onnx-linux-x64)
set(speech_runtime_libraries)
foreach(lib libonnxruntime.so libsherpa-onnx-c-api.so)
  if(EXISTS ${speech_runtime_package}/${lib})
    list(APPEND speech_runtime_libraries ${speech_runtime_package}/${lib})
  endif()
endforeach()
list(LENGTH speech_runtime_libraries speech_runtime_count)
if(NOT speech_runtime_count EQUAL 2)
  message(WARNING "The speech runtime is not installed (scripts/install-deps): the bundle ships "
                  "no speech runtime.")
  set(speech_runtime_libraries)
endif()
set(speech_license_files ${speech_runtime_root}/licenses/onnxruntime-LICENSE.txt
                         ${speech_runtime_root}/licenses/sherpa-onnx-APACHE-2.0.txt)

set(speech_manifest_files "")
function(kesu_speech_asset path role file)
  file(SIZE ${file} bytes)
  file(SHA256 ${file} digest)
  set(entry "{\"path\":\"${path}\",\"sha256\":\"${digest}\",\"bytes\":${bytes},\"role\":\"${role}\"}")
  if(speech_manifest_files STREQUAL "")
    set(speech_manifest_files "${entry}" PARENT_SCOPE)
  else()
    set(speech_manifest_files "${speech_manifest_files},${entry}" PARENT_SCOPE)
  endif()
endfunction()
foreach(lib ${speech_runtime_libraries})
  get_filename_component(name ${lib} NAME)
  kesu_speech_asset("runtime/${name}" native_runtime ${lib})
endforeach()
foreach(license ${speech_license_files})
  get_filename_component(name ${license} NAME)
  kesu_speech_asset("licenses/${name}" license ${license})
endforeach()
set(speech_manifest_text "{\"schema\":\"vaxo.speech-assets.v1\",\"platform\":\"linux\",\"architectures\":[\"x86_64\"],\"relative_root\":\"speech\",\"provider\":\"sherpa-onnx-local-asr\",\"release\":\"v1.13.8\",\"native_no_tts\":true,\"speech_external_calls\":false,\"files\":[${speech_manifest_files}]}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/desktop-shell/speech/asset_manifest_text.h
     CONTENT "// Generated from the shipped speech files.\n#pragma once\n#include <string_view>\nnamespace kesu::desktop_shell::speech {\ninline constexpr std::string_view kEmbeddedAssetManifest = R\"vaxomanifest(@speech_manifest_text@)vaxomanifest\";\n}\n"
     @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${speech_runtime_libraries}
             ${speech_license_files} ${speech_runtime_root}/package-lock.json)
# The bundle (apps/launcher) copies these into Contents/Frameworks and Contents/Resources/speech.
set(KESU_SPEECH_RUNTIME_LIBRARIES "${speech_runtime_libraries}" CACHE INTERNAL "")
set(KESU_SPEECH_LICENSE_FILES "${speech_license_files}" CACHE INTERNAL "")
