// The sample application's library, loaded from the folder of its program.
extern "C" __declspec(dllexport) const char* quillcore_greeting(void) {
    return "hello from the library beside the program";
}
