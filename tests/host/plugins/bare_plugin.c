/* A plug-in without any of the exports: it loads and never does anything. */
int barePluginHidden(void) { return 0; }
