import "/assets/Lib-_002.js";
document.title = "main ü";
