// A shared object that is no COM server (it has no DllGetClassObject).
extern "C" int vantrel_not_a_com_server() { return 1; }
