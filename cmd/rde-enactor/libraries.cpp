// The source packages of the libraries linked into a release binary, kept in the binary so
// that `strings rde-enactor | grep '^rde-enactor libraries:'` tells which fixes it carries.
#ifdef ENACTOR_LINKED_LIBRARIES
extern const char kLinkedLibraries[];
[[gnu::used, gnu::retain]] const char kLinkedLibraries[] = "rde-enactor libraries: " ENACTOR_LINKED_LIBRARIES;
#endif
