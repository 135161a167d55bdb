# Runs every tcltest file of this directory; the exit status tells whether any test failed.
package require tcltest 2.5
namespace import tcltest::*
configure -testdir [file dirname [file normalize [info script]]] {*}$argv
exit [runAllTests]
