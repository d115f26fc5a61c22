// Definitions every part of the base library and every deliverable shares.
#pragma once

// Marks the few functions a deliverable library exports (its factory and
// the helpers named as exports); everything else stays inside the library.
#define T_EXPORT __attribute__((visibility("default")))
#define T_EXPORT_C extern "C" T_EXPORT
