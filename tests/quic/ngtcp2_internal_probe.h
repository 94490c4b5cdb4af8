/*
 * Declares the checks that are compiled against ngtcp2's private headers.
 */
#pragma once
#include <cstddef>
std::size_t ngtcp2CcVtableSize();
bool ngtcp2ConnHasCcField();
