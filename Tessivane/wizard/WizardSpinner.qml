import Tessivane

// The wizard's spinner: the shared one at its size.
Spinner {}
