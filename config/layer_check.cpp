// The program that links one layer of the launcher whole against the layers below it: it does nothing, it
// only has to link.
int main() {
  return 0;
}
