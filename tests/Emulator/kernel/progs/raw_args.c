// Prints its arguments and the value of ZZ in its environment.
#include "rt.h"
RT_START

int main_args(int argc, char** argv, char** envp) {
    line("argc", argc);
    for (int i = 0; i < argc; i++) {
        puts_("[");
        puts_(argv[i]);
        puts_("]\n");
    }
    for (char** e = envp; *e; e++)
        if ((*e)[0] == 'Z' && (*e)[1] == 'Z' && (*e)[2] == '=') {
            puts_(*e);
            puts_("\n");
        }
    return argc;
}

int main(void) { return 0; }
