#include "sagaexport/rules.h"

#include <stdexcept>

namespace norvane::sagaexport {

namespace {

// Members of the wrong type (null included) throw: a file that holds them is
// not taken, so it is never rewritten without them.
template <class J>
void requireObject(const J& j, const char* what) {
  if (!j.is_object()) throw std::runtime_error(std::string(what) + ": not an object");
}

template <class J>
std::string str(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string("member ") + key + ": not a string");
  return it->template get<std::string>();
}

template <class J, class T>
std::vector<T> list(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) throw std::runtime_error(std::string("member ") + key + ": not an array");
  return it->template get<std::vector<T>>();
}

template <class J>
void regulaTo(J& j, const RegulaIncasare& r) {
  j = J::object();
  j["directie"] = r.Directie;
  j["serie"] = r.Serie;
  j["cont"] = r.Cont;
}

template <class J>
void regulaFrom(const J& j, RegulaIncasare& r) {
  requireObject(j, "regula");
  r.Directie = str(j, "directie");
  r.Serie = str(j, "serie");
  r.Cont = str(j, "cont");
}

template <class J>
void firmaTo(J& j, const FirmaIncasari& f) {
  j = J::object();
  j["cif"] = f.CIF;
  j["nume"] = f.Nume;
  J reguli = J::array();
  for (const auto& r : f.Reguli) reguli.push_back(r);
  j["reguli"] = std::move(reguli);
}

template <class J>
void firmaFrom(const J& j, FirmaIncasari& f) {
  requireObject(j, "firma");
  f.CIF = str(j, "cif");
  f.Nume = str(j, "nume");
  f.Reguli = list<J, RegulaIncasare>(j, "reguli");
}

template <class J>
void configTo(J& j, const IncasariConfig& c) {
  j = J::object();
  j["genereaza"] = c.Genereaza;
  J firme = J::array();
  for (const auto& f : c.Firme) firme.push_back(f);
  j["firme"] = std::move(firme);
}

template <class J>
void configFrom(const J& j, IncasariConfig& c) {
  requireObject(j, "saga_incasari");
  auto it = j.find("genereaza");
  if (it != j.end() && !it->is_boolean()) throw std::runtime_error("member genereaza: not a boolean");
  c.Genereaza = it != j.end() && it->template get<bool>();
  c.Firme = list<J, FirmaIncasari>(j, "firme");
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const RegulaIncasare& r) {
  regulaTo(j, r);
}
void from_json(const nlohmann::ordered_json& j, RegulaIncasare& r) {
  regulaFrom(j, r);
}
void to_json(nlohmann::ordered_json& j, const FirmaIncasari& f) {
  firmaTo(j, f);
}
void from_json(const nlohmann::ordered_json& j, FirmaIncasari& f) {
  firmaFrom(j, f);
}
void to_json(nlohmann::ordered_json& j, const IncasariConfig& c) {
  configTo(j, c);
}
void from_json(const nlohmann::ordered_json& j, IncasariConfig& c) {
  configFrom(j, c);
}
void to_json(nlohmann::json& j, const RegulaIncasare& r) {
  regulaTo(j, r);
}
void from_json(const nlohmann::json& j, RegulaIncasare& r) {
  regulaFrom(j, r);
}
void to_json(nlohmann::json& j, const FirmaIncasari& f) {
  firmaTo(j, f);
}
void from_json(const nlohmann::json& j, FirmaIncasari& f) {
  firmaFrom(j, f);
}
void to_json(nlohmann::json& j, const IncasariConfig& c) {
  configTo(j, c);
}
void from_json(const nlohmann::json& j, IncasariConfig& c) {
  configFrom(j, c);
}

}  // namespace norvane::sagaexport
