#include "pairing/protocol.h"

#include <cstring>

#include "base/json.h"

namespace danvelo::pairing {
namespace json = base::json;
namespace {

constexpr std::string_view kControlEnum = "enum PairingControl";

json::Value byte_array(std::span<const uint8_t> bytes) {
  json::Value out = json::Value::array();
  for (uint8_t b : bytes) out.push_back(b);
  return out;
}

base::Result<std::vector<uint8_t>> read_byte_array(const json::Value& v) {
  if (!v.is_array()) return base::fail(json::invalid_type(v, "a sequence"));
  std::vector<uint8_t> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    auto b = json::as_u8(element);
    if (!b) return std::unexpected(b.error());
    out.push_back(*b);
  }
  return out;
}

base::Result<std::string> read_string(const json::Value& v) { return json::as_string(v); }

PairingStatus write_sealed(PairingSocket socket, crypto::NoiseTransport& transport, std::string_view plaintext) {
  auto sealed = seal_pairing_message(transport, plaintext);
  if (!sealed) return pairing_fail(sealed.error());
  return write_pairing_frame(socket, *sealed);
}

PairingResult<std::string> read_opened(PairingSocket socket, crypto::NoiseTransport& transport) {
  auto frame = read_pairing_frame(socket);
  if (!frame) return pairing_fail(frame.error());
  return open_pairing_message(transport, *frame);
}

}  // namespace

std::string_view format_pairing_role(PairingRole role) {
  return role == PairingRole::Initiator ? "Initiator" : "Responder";
}

std::string identity_payload_json(const IdentityPayload& payload) {
  json::Value v = json::Value::object();
  v["public_key"] = byte_array(payload.public_key);
  v["display_name"] = payload.display_name;
  v["signature"] = byte_array(payload.signature);
  if (payload.pairing_code) v["pairing_code"] = *payload.pairing_code;
  return json::dump_compact(v);
}

PairingResult<IdentityPayload> parse_identity_payload(std::string_view text) {
  static constexpr std::string_view kFields[] = {"public_key", "display_name", "signature", "pairing_code"};
  auto v = json::parse_strict(text);
  if (!v) return pairing_fail(PairingError::json(v.error()));
  auto reader = json::StructReader::open(*v, "struct IdentityPayload", kFields);
  if (!reader) return pairing_fail(PairingError::json(reader.error()));
  IdentityPayload out;
  auto key = reader->required(0, read_byte_array);
  if (!key) return pairing_fail(PairingError::json(key.error()));
  auto name = reader->required(1, read_string);
  if (!name) return pairing_fail(PairingError::json(name.error()));
  auto sig = reader->required(2, read_byte_array);
  if (!sig) return pairing_fail(PairingError::json(sig.error()));
  auto code = reader->optional(3, read_string);
  if (!code) return pairing_fail(PairingError::json(code.error()));
  out.public_key = std::move(*key);
  out.display_name = std::move(*name);
  out.signature = std::move(*sig);
  out.pairing_code = std::move(*code);
  return out;
}

std::string pairing_control_json(const PairingControl& control) {
  if (control.kind == PairingControl::Kind::Confirm) return json::dump_compact(json::Value("Confirm"));
  json::Value body = json::Value::object();
  body["code"] = control.code;
  body["reason"] = control.reason;
  json::Value v = json::Value::object();
  v["Reject"] = std::move(body);
  return json::dump_compact(v);
}

PairingResult<PairingControl> parse_pairing_control(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return pairing_fail(PairingError::json(v.error()));
  auto json_error = [](std::string e) { return pairing_fail(PairingError::json(std::move(e))); };
  if (v->is_string()) {
    const auto& name = v->get_ref<const std::string&>();
    if (name == "Confirm") return PairingControl::confirm();
    if (name == "Reject") return json_error("invalid type: unit variant, expected struct variant");
    return json_error(json::unknown_variant(name, {"Confirm", "Reject"}));
  }
  if (!v->is_object() || v->size() != 1) return json_error(json::invalid_type(*v, kControlEnum));
  const auto entry = v->begin();
  const std::string& name = entry.key();
  const json::Value& body = entry.value();
  if (name == "Confirm") {
    if (!body.is_null()) return json_error(json::invalid_type(body, "unit variant"));
    return PairingControl::confirm();
  }
  if (name != "Reject") return json_error(json::unknown_variant(name, {"Confirm", "Reject"}));
  static constexpr std::string_view kFields[] = {"code", "reason"};
  auto reader = json::StructReader::open(body, "struct variant PairingControl::Reject", kFields);
  if (!reader) return json_error(reader.error());
  auto code = reader->required(0, read_string);
  if (!code) return json_error(code.error());
  auto reason = reader->required(1, read_string);
  if (!reason) return json_error(reason.error());
  return PairingControl::reject(std::move(*code), std::move(*reason));
}

PairingResult<std::vector<uint8_t>> seal_pairing_message(crypto::NoiseTransport& transport, std::string_view plaintext) {
  auto sealed = transport.encrypt({reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size()});
  if (!sealed) return pairing_fail(PairingError::noise(sealed.error()));
  return std::move(*sealed);
}

PairingResult<std::string> open_pairing_message(crypto::NoiseTransport& transport, std::span<const uint8_t> frame) {
  auto opened = transport.decrypt(frame);
  if (!opened) return pairing_fail(PairingError::noise(opened.error()));
  return std::string(opened->begin(), opened->end());
}

PairingStatus write_identity_payload(PairingSocket socket, crypto::NoiseTransport& transport, const IdentityPayload& payload) {
  return write_sealed(socket, transport, identity_payload_json(payload));
}

PairingResult<IdentityPayload> read_identity_payload(PairingSocket socket, crypto::NoiseTransport& transport) {
  auto text = read_opened(socket, transport);
  if (!text) return pairing_fail(text.error());
  return parse_identity_payload(*text);
}

PairingStatus write_pairing_control(PairingSocket socket, crypto::NoiseTransport& transport, const PairingControl& control) {
  return write_sealed(socket, transport, pairing_control_json(control));
}

PairingResult<std::optional<PairingControl>> poll_pairing_control(PairingFrameReader& reader, crypto::NoiseTransport& transport,
                                                                  std::chrono::milliseconds wait) {
  auto frame = reader.poll_frame(wait);
  if (!frame) return pairing_fail(frame.error());
  if (!*frame) return std::optional<PairingControl>();
  auto text = open_pairing_message(transport, **frame);
  if (!text) return pairing_fail(text.error());
  auto control = parse_pairing_control(*text);
  if (!control) return pairing_fail(control.error());
  return std::optional<PairingControl>(std::move(*control));
}

PairingStatus write_code_value(PairingSocket socket, crypto::NoiseTransport& transport, std::span<const uint8_t, 32> value) {
  return write_sealed(socket, transport, {reinterpret_cast<const char*>(value.data()), value.size()});
}

PairingResult<std::array<uint8_t, 32>> read_code_value(PairingSocket socket, crypto::NoiseTransport& transport) {
  auto text = read_opened(socket, transport);
  if (!text) return pairing_fail(text.error());
  std::array<uint8_t, 32> out{};
  if (text->size() != out.size()) return pairing_fail(PairingError::protocol(std::string(kErrCodeValueLength)));
  std::memcpy(out.data(), text->data(), out.size());
  return out;
}

PairingResult<PairingControl> read_pairing_control(PairingSocket socket, crypto::NoiseTransport& transport) {
  auto text = read_opened(socket, transport);
  if (!text) return pairing_fail(text.error());
  return parse_pairing_control(*text);
}

}  // namespace danvelo::pairing
