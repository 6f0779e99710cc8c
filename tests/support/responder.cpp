/*
 * Starts an em-responder process and turns the file it records into payloads and decoded warnings
 * that a test can check. The constructor blocks until the process signals readiness through a file
 * in the temp directory. Payloads() rereads the record file on each call, so results grow while
 * the process runs, and Warnings() passes each of those payloads through DecodeWarning(). No state
 * is shared with the process beyond the files in that directory.
 */
#include "support/responder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <msgpack.hpp>
#include <stdexcept>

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
  // The log sits in dir_, which is declared before proc_ and so destroyed after it: the process is
  // stopped before its directory is removed.
  proc_ = Background(argv, dir_.path() + "/log");
  bool running = true;
  // The probe also ends the wait when the process exits early, so a true result alone does not
  // mean ready; `running` tells the two apart.
  if (!Eventually([&] { return std::filesystem::exists(ready) || !(running = proc_.Running()); },
                  std::chrono::seconds(30), std::chrono::milliseconds(10)) ||
      !running)
    throw std::runtime_error("em-responder did not get ready: " + ReadFile(dir_.path() + "/log"));
}

std::vector<std::string> Responder::Payloads() const {
  std::string data = ReadFile(record_);
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos + 4 <= data.size()) {
    size_t len = 0;
    // The length is big-endian: bytes 00 00 01 02 give 258. Without the unsigned cast, a byte from
    // 0x80 up could sign-extend and overwrite the higher bits.
    for (int i = 0; i < 4; ++i) len = len << 8 | static_cast<unsigned char>(data[pos + i]);
    pos += 4;
    // A record whose bytes are not all there yet is left out; a later call can return it whole.
    if (pos + len > data.size()) break;
    out.push_back(data.substr(pos, len));
    pos += len;
  }
  return out;
}

std::vector<DecodedWarning> Responder::Warnings() const {
  std::vector<DecodedWarning> out;
  for (const auto& p : Payloads()) {
    // Added before decoding, so a bad payload keeps its slot and indexes match those of
    // Payloads().
    out.emplace_back();
    EXPECT_TRUE(DecodeWarning(p, &out.back())) << "payload " << out.size() - 1;
  }
  return out;
}

namespace {

// The seconds and nanoseconds of a MessagePack timestamp (extension type -1) in any of its
// three sizes.
bool ReadTimestamp(const msgpack::object& v, struct timespec* t) {
  if (v.type != msgpack::type::EXT || v.via.ext.type() != -1) return false;
  const auto* d = reinterpret_cast<const unsigned char*>(v.via.ext.data());
  auto be = [&](size_t off, size_t n) {
    uint64_t x = 0;
    for (size_t i = 0; i < n; ++i) x = x << 8 | d[off + i];
    return x;
  };
  switch (v.via.ext.size) {
    case 4:
      t->tv_sec = static_cast<time_t>(be(0, 4));
      t->tv_nsec = 0;
      return true;
    case 8: {
      uint64_t x = be(0, 8);
      // Nanoseconds fill the upper 30 bits and seconds the lower 34: x = (5 << 34) | 7 gives 5 ns
      // and 7 s.
      t->tv_nsec = static_cast<long>(x >> 34);
      t->tv_sec = static_cast<time_t>(x & ((uint64_t{1} << 34) - 1));
      return true;
    }
    case 12:
      t->tv_nsec = static_cast<long>(be(0, 4));
      // Seconds are signed in this size only, so times before 1970 come out negative.
      t->tv_sec = static_cast<time_t>(static_cast<int64_t>(be(4, 8)));
      return true;
  }
  return false;
}

}  // namespace

bool DecodeWarning(const std::string& payload, DecodedWarning* out) {
  *out = DecodedWarning{};
  msgpack::object_handle oh;
  try {
    oh = msgpack::unpack(payload.data(), payload.size());
  } catch (const std::exception&) {
    return false;
  }
  // `obj` points into memory owned by `oh`, which must outlive it.
  const msgpack::object& obj = oh.get();
  if (obj.type != msgpack::type::MAP) return false;
  for (uint32_t i = 0; i < obj.via.map.size; ++i) {
    const msgpack::object& k = obj.via.map.ptr[i].key;
    const msgpack::object& v = obj.via.map.ptr[i].val;
    if (k.type != msgpack::type::STR) continue;
    std::string key(k.via.str.ptr, k.via.str.size);
    // Unknown and repeated keys are listed too; for a repeated key the last value wins, even when
    // its type leaves the field empty.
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
      out->T_Ut_is_timestamp = ReadTimestamp(v, &out->T_Ut);
    else if (key == "T_ToAdmin")
      out->T_ToAdmin_is_nil = v.type == msgpack::type::NIL;
  }
  return true;
}

}  // namespace testing_support
