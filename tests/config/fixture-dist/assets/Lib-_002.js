export const lib = "Größe — lib";
