import { lib } from "/assets/Lib-_002.js";
console.log(lib);
