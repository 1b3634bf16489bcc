// Balance sheets: XML files that another program stores under a fixed root,
// one directory per year, one file per store, date and tag.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "textfile/text_source.h"

namespace balancete {

// The root of the balance-sheet tree, with its final backslash.
inline constexpr std::string_view kRoot = "C:\\Zorvan\\Zorvan.Net\\Balancetes\\";

// The six values that name a balance sheet, as the caller sent them.
struct Key {
  std::string_view ano;
  std::string_view loja;
  std::string_view mes;
  std::string_view dia;
  std::string_view tagnome;
  std::string_view tagnumero;
};

// root + ano + "\" + loja mes dia tagnome tagnumero + ".xml", the values
// used exactly as given.
std::string file_name(const Key& key);

// "Arquivo <name> não encontrado!" in Windows-1252 bytes.
std::string not_found_message(std::string_view name);

// Whether `name` stays inside the root once made absolute, and holds no
// NUL byte. Names that climb out ("..\..\x", another drive, a network
// share) are refused here, before anything is opened.
bool inside_root(std::string_view name);

// The balance sheet named by `key`, on `drives`: a source reading the open
// file, or nothing when there is no such file inside the root (the caller
// answers not_found_message). Throws OpenError when the file exists but
// cannot be opened.
std::optional<textfile::TextSource> lookup(const host::Drives& drives, const Key& key);

}  // namespace balancete
