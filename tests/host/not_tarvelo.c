/* A library with the first of Tarvelo's exports and none of the others: what
 * tarvelo_load must refuse as "not a Tarvelo library". */
#if defined(_WIN32)
#define NOT_TARVELO_EXPORT __declspec(dllexport)
#else
#define NOT_TARVELO_EXPORT __attribute__((visibility("default")))
#endif

NOT_TARVELO_EXPORT int NN_Create(void) { return 0; }
