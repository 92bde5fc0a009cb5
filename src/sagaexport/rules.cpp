/*
 * Converts the receipt rules to and from JSON, strictly on reading: a string, flag or list of the
 * wrong type throws std::runtime_error, while a missing one takes its empty default. The
 * conversions nest, as a configuration reads its firms through list and each firm reads its rules
 * the same way, so one bad rule rejects the whole configuration. The templates are defined here
 * and not in the header, so only the two JSON types instantiated at the end can be linked.
 */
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
  // Null reads as an empty list here, whereas str throws on a null member.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) throw std::runtime_error(std::string("member ") + key + ": not an array");
  // get calls the element type's from_json for each item, so an error in one item leaves through
  // here.
  return it->template get<std::vector<T>>();
}

// A list as a JSON array: [] when empty, never null.
template <class J, class T>
J arrayOf(const std::vector<T>& items) {
  J out = J::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

template <class J>
void to_json(J& j, const RegulaIncasare& r) {
  j = J::object();
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in its output.
  j["directie"] = r.Directie;
  j["serie"] = r.Serie;
  j["cont"] = r.Cont;
}

template <class J>
void from_json(const J& j, RegulaIncasare& r) {
  requireObject(j, "regula");
  r.Directie = str(j, "directie");
  r.Serie = str(j, "serie");
  r.Cont = str(j, "cont");
}

template <class J>
void to_json(J& j, const FirmaIncasari& f) {
  j = J::object();
  j["cif"] = f.CIF;
  j["nume"] = f.Nume;
  j["reguli"] = arrayOf<J>(f.Reguli);
}

template <class J>
void from_json(const J& j, FirmaIncasari& f) {
  requireObject(j, "firma");
  f.CIF = str(j, "cif");
  f.Nume = str(j, "nume");
  f.Reguli = list<J, RegulaIncasare>(j, "reguli");
}

template <class J>
void to_json(J& j, const IncasariConfig& c) {
  j = J::object();
  j["genereaza"] = c.Genereaza;
  j["firme"] = arrayOf<J>(c.Firme);
}

template <class J>
void from_json(const J& j, IncasariConfig& c) {
  requireObject(j, "saga_incasari");
  auto it = j.find("genereaza");
  // Null is not a boolean, so it throws as well; a missing member reads as false.
  if (it != j.end() && !it->is_boolean()) throw std::runtime_error("member genereaza: not a boolean");
  c.Genereaza = it != j.end() && it->template get<bool>();
  c.Firme = list<J, FirmaIncasari>(j, "firme");
}

// Both JSON flavours: the UI's bridge and the configuration file.
template void to_json(nlohmann::json&, const RegulaIncasare&);
template void from_json(const nlohmann::json&, RegulaIncasare&);
template void to_json(nlohmann::json&, const FirmaIncasari&);
template void from_json(const nlohmann::json&, FirmaIncasari&);
template void to_json(nlohmann::json&, const IncasariConfig&);
template void from_json(const nlohmann::json&, IncasariConfig&);
template void to_json(nlohmann::ordered_json&, const RegulaIncasare&);
template void from_json(const nlohmann::ordered_json&, RegulaIncasare&);
template void to_json(nlohmann::ordered_json&, const FirmaIncasari&);
template void from_json(const nlohmann::ordered_json&, FirmaIncasari&);
template void to_json(nlohmann::ordered_json&, const IncasariConfig&);
template void from_json(const nlohmann::ordered_json&, IncasariConfig&);

}  // namespace norvane::sagaexport
