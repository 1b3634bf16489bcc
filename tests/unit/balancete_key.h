// Balance-sheet keys in test tables.
#pragma once

#include <string>
#include <string_view>

#include "balancete/balancete.h"
#include "test_support.h"

namespace test {

// A key with the fields given, the others empty.
inline balancete::Key K(std::string_view ano = {}, std::string_view loja = {}, std::string_view mes = {},
                 std::string_view dia = {}, std::string_view tagnome = {}, std::string_view tagnumero = {}) {
  return {ano, loja, mes, dia, tagnome, tagnumero};
}

inline std::string show(const balancete::Key& k) {
  return "ano " + visible(k.ano) + " loja " + visible(k.loja) + " mes " + visible(k.mes) + " dia " +
         visible(k.dia) + " tagnome " + visible(k.tagnome) + " tagnumero " + visible(k.tagnumero);
}

}  // namespace test
