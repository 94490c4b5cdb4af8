// Coroutines whose frames GCC takes for types that other translation units
// could define too.
//
// GCC warns (-Wsubobject-linkage) about a type with linkage that holds a
// lambda or a value of an anonymous-namespace type, unless the type is
// defined in the file GCC was asked to compile: elsewhere, in a header, two
// units would see two different definitions of it. A coroutine's frame counts
// as such a type, and in a unity batch no source file is the one GCC was
// asked to compile, so a coroutine that keeps a lambda or a file-local value
// across a suspension is warned about. Its frame is local to a function that
// one file defines, or to a template specialised for one file's lambda: no
// other unit ever sees it.
//
// Bracket exactly those coroutines with VELMORIC_LOCAL_FRAMES_BEGIN and
// VELMORIC_LOCAL_FRAMES_END. The warning stays on everywhere else, where it
// finds the real fault: a header's type that holds a file-local one.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define VELMORIC_LOCAL_FRAMES_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wsubobject-linkage\"")
#define VELMORIC_LOCAL_FRAMES_END _Pragma("GCC diagnostic pop")
#else
// clang has no such warning and would warn about the unknown name.
#define VELMORIC_LOCAL_FRAMES_BEGIN
#define VELMORIC_LOCAL_FRAMES_END
#endif
