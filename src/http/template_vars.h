// Template variables and their substitution into a page.
#pragma once

#include "net/request_variables.h"

class Filebuf;

// Template variables: name to value.
using Variables = VariableMap;
// Replaces "@NAME@" by its value, "@@" by "@"; unknown names are added with
// an empty value and vanish; an unclosed "@" swallows up to 64 bytes.
void variables_parse(Variables& map, Filebuf& buf);
