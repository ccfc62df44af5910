// Entry point of tallyvox-gui (the window arrives with the desktop shell).
int main() { return 0; }
