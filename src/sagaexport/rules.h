#pragma once
// The payment-receipt rules, as exchanged with the UI and kept by whoever
// implements RulesStore (the configuration file). The matching and the
// receipts file are in incasari.h.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace norvane::sagaexport {

// "emise" (the company issued the invoice) or "primite" (it received it);
// any other value makes a rule inert.
using Directie = std::string;

struct RegulaIncasare {
  sagaexport::Directie Directie;
  std::string Serie;
  std::string Cont;
  bool operator==(const RegulaIncasare&) const = default;
};

struct FirmaIncasari {
  std::string CIF;
  std::string Nume;
  std::vector<RegulaIncasare> Reguli;
  bool operator==(const FirmaIncasari&) const = default;
};

struct IncasariConfig {
  bool Genereaza = false;
  std::vector<FirmaIncasari> Firme;
  bool operator==(const IncasariConfig&) const = default;
};

// JSON keys "directie", "serie", "cont" / "cif", "nume", "reguli" /
// "genereaza", "firme"; lists are written as [] when empty, never null.
// For nlohmann::json and nlohmann::ordered_json.
template <class J>
void to_json(J& j, const RegulaIncasare& r);
template <class J>
void from_json(const J& j, RegulaIncasare& r);
template <class J>
void to_json(J& j, const FirmaIncasari& f);
template <class J>
void from_json(const J& j, FirmaIncasari& f);
template <class J>
void to_json(J& j, const IncasariConfig& c);
template <class J>
void from_json(const J& j, IncasariConfig& c);

// What the export service needs of the configuration file.
class RulesStore {
 public:
  virtual ~RulesStore() = default;
  virtual IncasariConfig SagaIncasari() = 0;
  virtual core::Status SetSagaIncasari(const IncasariConfig& c) = 0;
  virtual core::Status SetSagaIncasariGenereaza(bool on) = 0;
};

}  // namespace norvane::sagaexport
