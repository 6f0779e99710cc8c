#include "support/responder.h"

#include <chrono>
#include <filesystem>
#include <msgpack.hpp>
#include <stdexcept>
#include <thread>

#ifndef EM_RESPONDER_PATH
#define EM_RESPONDER_PATH "em-responder"
#endif

namespace testing_support {

Responder::Responder(const std::string& nats_url, const std::vector<std::string>& extra_args) {
  record_ = dir_.path() + "/record";
  std::string ready = dir_.path() + "/ready";
  std::vector<std::string> argv = {EM_RESPONDER_PATH, "--url",   nats_url, "--record",
                                   record_,           "--ready", ready};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  proc_ = Background(argv, dir_.path() + "/log");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(ready)) {
    if (std::chrono::steady_clock::now() > deadline || !proc_.Running())
      throw std::runtime_error("em-responder did not get ready: " + ReadFile(dir_.path() + "/log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> Responder::Payloads() const {
  std::string data = ReadFile(record_);
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos + 4 <= data.size()) {
    size_t len = 0;
    for (int i = 0; i < 4; ++i) len = len << 8 | static_cast<unsigned char>(data[pos + i]);
    pos += 4;
    if (pos + len > data.size()) break;
    out.push_back(data.substr(pos, len));
    pos += len;
  }
  return out;
}

bool DecodeWarning(const std::string& payload, DecodedWarning* out) {
  *out = DecodedWarning{};
  msgpack::object_handle oh;
  try {
    oh = msgpack::unpack(payload.data(), payload.size());
  } catch (const std::exception&) {
    return false;
  }
  const msgpack::object& obj = oh.get();
  if (obj.type != msgpack::type::MAP) return false;
  for (uint32_t i = 0; i < obj.via.map.size; ++i) {
    const msgpack::object& k = obj.via.map.ptr[i].key;
    const msgpack::object& v = obj.via.map.ptr[i].val;
    if (k.type != msgpack::type::STR) continue;
    std::string key(k.via.str.ptr, k.via.str.size);
    out->keys.push_back(key);
    auto integer = [&]() -> std::optional<int64_t> {
      if (v.type == msgpack::type::POSITIVE_INTEGER) return static_cast<int64_t>(v.via.u64);
      if (v.type == msgpack::type::NEGATIVE_INTEGER) return v.via.i64;
      return std::nullopt;
    };
    auto text = [&]() -> std::optional<std::string> {
      if (v.type == msgpack::type::STR) return std::string(v.via.str.ptr, v.via.str.size);
      return std::nullopt;
    };
    if (key == "T_tp")
      out->T_tp = integer();
    else if (key == "T_id")
      out->T_id = integer();
    else if (key == "T_State")
      out->T_State = integer();
    else if (key == "T_sn")
      out->T_sn = text();
    else if (key == "T_D_name")
      out->T_D_name = text();
    else if (key == "T_DS_name")
      out->T_DS_name = text();
    else if (key == "T_Remark")
      out->T_Remark = text();
    else if (key == "T_Ut")
      out->T_Ut_is_timestamp = v.type == msgpack::type::EXT && v.via.ext.type() == -1;
    else if (key == "T_ToAdmin")
      out->T_ToAdmin_is_nil = v.type == msgpack::type::NIL;
  }
  return true;
}

}  // namespace testing_support
