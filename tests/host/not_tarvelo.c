/* A library with the first of Tarvelo's exports and none of the others: what
 * tarvelo_load must refuse as "not a Tarvelo library". */
#if defined(_WIN32)
__declspec(dllexport)
#else
__attribute__((visibility("default")))
#endif
int NN_Create(void) {
  return 0;
}
