// Balance-sheet file name, root check and lookup.

#include "balancete/balancete.h"

#include "host/host.h"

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

bool inside_root(std::string_view name) { return host::lies_below(name, kRoot); }

std::optional<textfile::TextSource> lookup(const host::Drives& drives, const Key& key) {
  const std::string name = file_name(key);
  if (!inside_root(name) || !textfile::file_exists(drives, name)) return std::nullopt;
  textfile::TextSource sheet;
  // The balance-sheet tree is the operator's: a link there is followed.
  sheet.load_from_file(drives, name, host::Links::followed);
  return sheet;
}

}  // namespace balancete
