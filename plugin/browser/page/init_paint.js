var painted=false;function firePaint(){if(painted||!isTop||!rawOpen)return;painted=true;openMarker(PAINT_MARKER+'?nonce='+enc(NONCE));}
if(document.readyState==='complete')firePaint();else addEv('load',firePaint,{once:true});
