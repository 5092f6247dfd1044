#include "launcher_output.h"

#include "base/json/writer.h"

namespace kesu::devlink {

std::string flow_error_json(const launcher::FlowError& error) {
  launcher::Document out = launcher::Document::object();
  out["detail"] = launcher::WipedText(error.code);
  out["kind"] = launcher::WipedText(launcher::kind_name(error.kind));
  out["network"] = error.network;
  out["stage"] = launcher::WipedText(error.stage);
  return document_json(out);
}

std::string document_json(const launcher::Document& document) {
  auto text = launcher::write_document(document);
  if (!text) return std::string(base::json::write_error_text(text.error()));
  return std::string(text->view());
}

}  // namespace kesu::devlink
