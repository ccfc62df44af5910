#pragma once
// Test aid for end-to-end runs and benchmarks: with the page console on, the page reports what a
// person would see (status texts, where the buttons are) and when each state was drawn.
#include <string>

namespace tallyvox::gui {

// Console lines, each starting "[probe] ":
//   text #ID=TEXT            a watched element's text changed (value #ID=TEXT: a field's value)
//   focus=#ID | TAG          what has the keyboard focus
//   at NAME=X,Y | hidden | offscreen
//                            a watched button's centre in window pixels, or why it cannot be clicked
//   drawn seq=N at=MS wall=MS quotes=SYM:TIME,...
//                            a state was drawn (MS: epoch milliseconds), with the quotes whose
//                            time changed since the previous draw
//
// Texts and places are read after every change of the page, or, polled, four times a second
// (a status shown for less than that may then go unreported; draw marks are the same).
enum class ProbeReads { EveryChange, Polled };
std::string page_probe_script(ProbeReads reads);

}  // namespace tallyvox::gui
