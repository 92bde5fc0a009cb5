// What a reader reports (its listed name, the card status's name, the ATR
// and the naming attribute) turned into a device's identity and name, through
// the real provider over a scripted PC/SC context.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "devices/pcsc.h"
#include "devices/provider.h"

namespace dv = norvane::devices;
namespace core = norvane::core;

namespace {

// Takes a length byte and that many bytes (fewer at the end of the input).
std::string take(std::string_view& in) {
  if (in.empty()) return {};
  // Read as unsigned, so that a byte such as 0xC8 means 200 and not a negative length. With 3
  // bytes left, the min below then cuts 200 to 3.
  std::size_t n = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);
  n = std::min(n, in.size());
  std::string out(in.substr(0, n));
  in.remove_prefix(n);
  return out;
}

// What one reader answers. The name in the list and the name in the card's status are separate
// fields, so an input can make them disagree.
struct Reported {
  std::string reader, statusReader, atr, attribute;
  bool attributeFails = false;
};

// Keeps a reference to its Reported, so the vector in the fuzz target must outlive every card and
// must not grow while one exists.
class Card final : public dv::PCSCCard {
 public:
  explicit Card(const Reported& r) : r_(r) {}
  core::Result<dv::CardStatus> Status() override { return dv::CardStatus{r_.statusReader, r_.atr}; }
  // The requested attribute's number is ignored: any request gets the same bytes or the same
  // failure.
  core::Result<std::string> GetAttrib(uint32_t) override {
    if (r_.attributeFails) return core::fail(dv::pcscError(0x80100065));
    return r_.attribute;
  }
  core::Status Disconnect() override { return {}; }

 private:
  const Reported& r_;
};

class Context final : public dv::PCSCContext {
 public:
  explicit Context(const std::vector<Reported>& r) : r_(r) {}
  core::Result<std::vector<std::string>> ListReaders() override {
    std::vector<std::string> names;
    for (const auto& r : r_) names.push_back(r.reader);
    return names;
  }
  core::Result<std::unique_ptr<dv::PCSCCard>> Connect(const std::string& reader) override {
    // Names may repeat in an input. The first match wins, so two readers of one name both connect
    // to the first one's card.
    for (const auto& r : r_)
      if (r.reader == reader) return std::unique_ptr<dv::PCSCCard>(std::make_unique<Card>(r));
    return core::fail(dv::pcscError(0x80100009));
  }
  core::Status Release() override { return {}; }

 private:
  const std::vector<Reported>& r_;
};

// Exactly 40 lower-case hex digits; upper case is refused as well.
bool isID(const std::string& id) {
  if (id.size() != 40) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<Reported> readers;
  // Each round uses up at least the flag byte, so the loop ends; what follows a fourth reader is
  // ignored.
  while (!in.empty() && readers.size() < 4) {
    Reported r;
    // Only the lowest bit counts. The bytes 01 02 41 42 00 00 00 give a reader "AB" whose
    // attribute fails, with the other three texts empty.
    r.attributeFails = (static_cast<unsigned char>(in[0]) & 1) != 0;
    in.remove_prefix(1);
    r.reader = take(in);
    r.statusReader = take(in);
    r.atr = take(in);
    r.attribute = take(in);
    readers.push_back(std::move(r));
  }
  // Made after the list is complete, because Context only refers to it. Being declared later, the
  // provider is also destroyed before the list.
  dv::PcscProvider provider(std::make_unique<Context>(readers), nullptr);
  auto listed = provider.List(core::Context::background());
  if (listed) {
    for (const auto& d : *listed) {
      if (!isID(d.ID)) std::abort();
      // The names may hold bytes that are not UTF-8, on which a plain dump throws; the replace
      // handler lets the conversion itself be exercised for any input.
      nlohmann::json j = d;
      (void)j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  (void)provider.Close();
  return 0;
}
