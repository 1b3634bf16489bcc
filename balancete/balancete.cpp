// Balance-sheet file name, root check and lookup.

#include "balancete/balancete.h"

#include "host/host.h"
#include "host/names.h"

namespace balancete {

std::string file_name(const Key& key) {
  std::string name(kRoot);
  name += key.ano;
  name += '\\';
  name += key.loja;
  name += key.mes;
  name += key.dia;
  name += key.tagnome;
  name += key.tagnumero;
  name += ".xml";
  return name;
}

std::string not_found_message(std::string_view name) {
  std::string message = "Arquivo ";
  message += name;
  message += " n\xE3o encontrado!";
  return message;
}

bool inside_root(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  const std::string root = host::full_name(kRoot);
  const std::string full = host::full_name(name);
  // "..." folds to a ".." that is left in the absolute form: such a name
  // only seems to begin with the root (balancete_test "...\x.xml").
  if (host::names::is_invalid(full)) return false;
  return full.size() > root.size() && host::name_starts_with(full, root);
}

std::optional<textfile::LineList> lookup(const Key& key) {
  const std::string name = file_name(key);
  if (!inside_root(name) || !textfile::file_exists(name)) return std::nullopt;
  textfile::LineList sheet;
  // The balance-sheet tree is the operator's: a link there is followed.
  sheet.load_from_file(name, host::OwnName::may_be_link);
  return sheet;
}

}  // namespace balancete
