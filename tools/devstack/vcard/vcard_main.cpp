// norvane-vcard: plugs a virtual token into a vpcd reader and takes it out
// again on command, for the demo and for trying the device manager by hand.
//
//   norvane-vcard [--pcscd] [--host HOST] [--port PORT] [--atr HEX]
//
// --pcscd starts a private pcscd with the virtual reader first and prints
// the PCSCLITE_CSOCK_NAME a client must use. Commands on standard input, one
// a line: "plug [SLOT]", "unplug [SLOT]", "status", "quit" (or end of input).
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "private_pcscd.h"
#include "virtual_card.h"

using norvane::devstack::PrivatePcscd;
using norvane::devstack::VirtualCard;

namespace {

std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

int usage() {
  std::cerr << "usage: norvane-vcard [--pcscd] [--host HOST] [--port PORT] [--atr HEX]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 35963;  // vpcd's default
  std::string atr = VirtualCard::defaultATR();
  bool ownDaemon = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--pcscd") {
      ownDaemon = true;
    } else if (a == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      port = std::stoi(argv[++i]);
    } else if (a == "--atr" && i + 1 < argc) {
      atr = fromHex(argv[++i]);
    } else {
      return usage();
    }
  }

  std::unique_ptr<PrivatePcscd> daemon;
  if (ownDaemon) {
    auto d = PrivatePcscd::start(true);
    if (!d) {
      std::cerr << "norvane-vcard: " << d.error().text() << "\n";
      return 1;
    }
    daemon = std::move(*d);
    port = daemon->port();
    std::cout << "PCSCLITE_CSOCK_NAME=" << daemon->socketPath() << std::endl;
  }

  std::map<int, std::unique_ptr<VirtualCard>> cards;
  auto card = [&](int slot) -> VirtualCard& {
    auto& c = cards[slot];
    if (!c) c = std::make_unique<VirtualCard>(host, static_cast<uint16_t>(port + slot), atr);
    return *c;
  };

  if (auto st = card(0).plug(); !st) {
    std::cerr << "norvane-vcard: " << st.error().text() << "\n";
    return 1;
  }
  std::cout << "plugged 0" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    int slot = 0;
    in >> cmd >> slot;
    if (cmd == "plug") {
      auto st = card(slot).plug();
      std::cout << (st ? "plugged " + std::to_string(slot) : "error " + st.error().text()) << std::endl;
    } else if (cmd == "unplug") {
      card(slot).unplug();
      std::cout << "unplugged " << slot << std::endl;
    } else if (cmd == "status") {
      for (auto& [s, c] : cards) std::cout << "slot " << s << (c->plugged() ? " plugged" : " empty") << std::endl;
    } else if (cmd == "quit") {
      break;
    } else if (!cmd.empty()) {
      std::cout << "error unknown command " << cmd << std::endl;
    }
  }
  cards.clear();
  return 0;
}
