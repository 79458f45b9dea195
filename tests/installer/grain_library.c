/* A small shared library that the install tests put into a plugin bundle
   behind its version link, then load from where the bundle was placed. */
int vlr_grain_answer(void);

int vlr_grain_answer(void) { return 42; }
